/*
 * The stand-in NPU runtime: the C interface of the board's model runtime
 * (librknnrt), implemented on the CPU for machines without an NPU.
 *
 * It offers the calls and records the model runner uses, under the runtime's
 * names: rknn_init, rknn_query (numbers of inputs and outputs, and the
 * shape of an output), rknn_inputs_set, rknn_run, rknn_outputs_get,
 * rknn_outputs_release and rknn_destroy. Record layouts and the numeric values of the codes are
 * this project's own; code that fills the records by field name builds against this header and
 * against the vendor's alike.
 *
 * The only model it runs is a colour-marker model, a JSON file:
 *
 *   {"format": "colour-markers",
 *    "classes": [{"rgb_min": [R, G, B], "rgb_max": [R, G, B]}, ...],
 *    "min_area": 12, "score": 0.9, "rows": 2100, "fail_every_n_runs": 0,
 *    "layout": "attribute-major"}
 *
 * Input 0 is a packed RGB image, side x side x 3 bytes (any square side),
 * 8-bit unsigned, NHWC. For each class, the pixels whose R, G and B all lie
 * within rgb_min..rgb_max (inclusive) form a mask; every 8-connected
 * component of at least min_area pixels is one candidate. Each candidate
 * has 4 + number of classes values: centre x, centre y, width, height of the
 * component's bounding box in input pixels (continuous: columns 10..19 give
 * width 10 and centre x 15), then one score per class (`score` for the
 * component's class, 0 for the others). The candidates come first, ordered
 * by class, then by the box's top edge, then by its left edge; zero
 * candidates fill the tensor up to `rows`, and candidates beyond `rows` are
 * cut. Output 0 holds these 32-bit floats in the model's "layout":
 *   "candidate-major" (the default when the member is missing): shape
 *     1 x rows x (4 + classes), one candidate's values after another;
 *   "attribute-major", as most YOLO exports: shape 1 x (4 + classes) x rows,
 *     all centre x values, then all centre y values, and so on.
 * RKNN_QUERY_OUTPUT_ATTR reports that shape (n_dims 3). With
 * fail_every_n_runs N > 0 every N-th rknn_run fails with RKNN_ERR_FAIL.
 *
 * Any other model bytes make rknn_init fail with RKNN_ERR_MODEL_INVALID; the
 * reason is written to standard error as one line and kept for
 * rknn_standin_last_error().
 *
 * Threads: different contexts may be used from different threads at once;
 * one context is used by one thread at a time.
 */
#ifndef KORVEL_RKNN_STANDIN_RKNN_API_H_
#define KORVEL_RKNN_STANDIN_RKNN_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: 0 is success, every failure is negative. */
#define RKNN_SUCC 0
#define RKNN_ERR_FAIL -1           /* the run failed (also the scripted failure) */
#define RKNN_ERR_PARAM_INVALID -5  /* a null pointer, a wrong count or record size */
#define RKNN_ERR_MODEL_INVALID -6  /* the model bytes are no model this runtime runs */
#define RKNN_ERR_CTX_INVALID -7    /* an unknown or destroyed context */
#define RKNN_ERR_INPUT_INVALID -8  /* input missing, of the wrong size, type or layout */
#define RKNN_ERR_OUTPUT_INVALID -9 /* outputs requested before a successful run, or too small */

/* Handle of a loaded model; 0 is never a valid handle. */
typedef uint64_t rknn_context;

/* Extensions of init, run and outputs_get; this runtime takes none (pass NULL). */
typedef struct rknn_init_extend rknn_init_extend;
typedef struct rknn_run_extend rknn_run_extend;
typedef struct rknn_output_extend rknn_output_extend;

typedef enum {
  RKNN_TENSOR_FLOAT32 = 0,
  RKNN_TENSOR_UINT8 = 1,
} rknn_tensor_type;

typedef enum {
  RKNN_TENSOR_NCHW = 0,
  RKNN_TENSOR_NHWC = 1,
  RKNN_TENSOR_UNDEFINED = 2, /* no image layout: a plain array of values */
} rknn_tensor_format;

typedef enum {
  RKNN_QUERY_IN_OUT_NUM = 0,  /* info: rknn_input_output_num */
  RKNN_QUERY_OUTPUT_ATTR = 2, /* info: rknn_tensor_attr, index set by the caller */
} rknn_query_cmd;

typedef struct {
  uint32_t n_input;
  uint32_t n_output;
} rknn_input_output_num;

#define RKNN_MAX_DIMS 16
#define RKNN_MAX_NAME_LEN 256

/*
 * What RKNN_QUERY_OUTPUT_ATTR tells of one output. The caller sets index
 * before the call; the runtime fills the rest. dims[0 .. n_dims - 1] is the
 * shape, outermost first: an output of 1 x 6 x 2100 floats has n_dims 3 and
 * dims 1, 6, 2100. size is the output's length in bytes as rknn_outputs_get
 * hands it out.
 */
typedef struct {
  uint32_t index;
  uint32_t n_dims;
  uint32_t dims[RKNN_MAX_DIMS];
  char name[RKNN_MAX_NAME_LEN];
  uint32_t n_elems;
  uint32_t size;
  rknn_tensor_format fmt;
  rknn_tensor_type type;
} rknn_tensor_attr;

/* One input handed to rknn_inputs_set. buf is read during the call only. */
typedef struct {
  uint32_t index;       /* which model input */
  void* buf;            /* the caller's bytes */
  uint32_t size;        /* their length in bytes */
  uint8_t pass_through; /* 0: the runtime converts the data (the only form supported) */
  rknn_tensor_type type;
  rknn_tensor_format fmt;
} rknn_input;

/*
 * One output of rknn_outputs_get. With is_prealloc 0 the runtime sets buf and
 * size to its own buffer, valid until rknn_outputs_release (or the next run
 * or destroy of the context). With is_prealloc 1 the caller's buf of size
 * bytes receives the data. Outputs are always 32-bit floats; want_float is
 * accepted either way.
 */
typedef struct {
  uint8_t want_float;
  uint8_t is_prealloc;
  uint32_t index; /* set by rknn_outputs_get to the output's position */
  void* buf;
  uint32_t size;
} rknn_output;

/* Loads a model from size bytes at model; on success fills *context. flag is
 * ignored, extend must be NULL. */
int rknn_init(rknn_context* context, void* model, uint32_t size, uint32_t flag,
              rknn_init_extend* extend);

/* Answers RKNN_QUERY_IN_OUT_NUM into an rknn_input_output_num, and
 * RKNN_QUERY_OUTPUT_ATTR into an rknn_tensor_attr whose index names the
 * output; size must be that of the record. Other commands, a wrong size and
 * an output index the model does not have fail with RKNN_ERR_PARAM_INVALID. */
int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size);

/* Sets the model's inputs (this runtime's models have exactly one). The
 * bytes are copied; the caller's buffer may go once the call returns. */
int rknn_inputs_set(rknn_context context, uint32_t n_inputs, rknn_input inputs[]);

/* Runs the model on the inputs last set. */
int rknn_run(rknn_context context, rknn_run_extend* extend);

/* Hands out the first n_outputs outputs of the last successful run. */
int rknn_outputs_get(rknn_context context, uint32_t n_outputs, rknn_output outputs[],
                     rknn_output_extend* extend);

/* Gives back buffers handed out by rknn_outputs_get; clears buf and size of
 * records that were not preallocated. */
int rknn_outputs_release(rknn_context context, uint32_t n_outputs, rknn_output outputs[]);

/* Unloads the model; the handle becomes invalid. */
int rknn_destroy(rknn_context context);

/* Stand-in only: the reason for the last failure on the calling thread, or an
 * empty text. Valid until the thread's next call into this runtime. */
const char* rknn_standin_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_RKNN_STANDIN_RKNN_API_H_ */
