// The stand-in runtime's C interface: a table of loaded colour-marker models
// behind the runtime's calls. No exception leaves a call; each becomes a
// negative result with its reason kept for rknn_standin_last_error().
#include "line/rknn/runtime/rknn_api.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "line/rknn/runtime/colour_marker_model.h"
#include "shared/common/mutex.h"

namespace {

using rknn::standin::ColourMarkerModel;

// One loaded model with its input and last output.
struct Context {
  explicit Context(ColourMarkerModel m) : model(std::move(m)) {}

  // Fixed for the life of the context, so the shape queryOutputAttr reports is the shape each run
  // writes.
  const ColourMarkerModel model;
  std::vector<std::uint8_t> input;  // side x side x 3 RGB bytes, once set
  // Zero until setInput accepts an image; runModel takes zero to mean that there is no input.
  int side = 0;
  // getOutputs lends out a pointer into this vector, so resizing or destroying it invalidates what
  // the caller holds.
  std::vector<float> output;  // valid while outputReady
  bool outputReady = false;
  std::uint64_t runs = 0;  // rknn_run calls so far, failed ones included
};

// Loaded contexts by handle. Never destroyed, so that a context released
// during static destruction of the process still finds it.
struct Registry {
  // Guards the table and the handle counter, not the contents of a Context. Two threads working on
  // one context are therefore not kept apart here.
  common::Mutex mu;
  // Shared ownership lets a call that has already looked up its context finish on it even if
  // rknn_destroy removes the entry meanwhile.
  std::map<rknn_context, std::shared_ptr<Context>> contexts GUARDED_BY(mu);
  // Starts at 1 and only counts up, so 0 is never handed out and a destroyed handle does not come
  // to name a later model.
  rknn_context next GUARDED_BY(mu) = 1;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// One text per thread, so a failure on one thread does not overwrite the reason another is about
// to read.
thread_local std::string lastError;

// Records the reason of a failure and returns its code. Reasons the caller
// cannot learn from the code alone also go to standard error as one line.
int fail(int code, const std::string& reason, bool log = true) {
  lastError = reason;
  if (log) {
    std::fprintf(stderr, "rknn stand-in: %s\n", reason.c_str());
  }
  return code;
}

// Holds the lock for the lookup only and returns an owning copy, or null for an unknown handle.
// Long runs thus do not block calls on other contexts.
std::shared_ptr<Context> find(rknn_context handle) {
  Registry& r = registry();
  common::MutexLock lock(r.mu);
  const auto it = r.contexts.find(handle);
  return it == r.contexts.end() ? nullptr : it->second;
}

// Runs one call with the last error cleared and every exception turned into
// RKNN_ERR_FAIL.
template <typename Call>
int guarded(const char* name, Call&& call) noexcept {
  // Clearing first means that a successful call leaves an empty text, not the reason of an earlier
  // failure.
  lastError.clear();
  try {
    return call();
  } catch (const std::exception& e) {
    return fail(RKNN_ERR_FAIL, std::string(name) + ": " + e.what());
  } catch (...) {
    return fail(RKNN_ERR_FAIL, std::string(name) + ": unknown failure");
  }
}

// The side of a square RGB image of `size` bytes, or 0 when there is none.
int squareSide(std::uint32_t size) {
  if (size == 0 || size % 3 != 0) return 0;
  const std::uint64_t pixels = size / 3;
  // Rounds the floating-point root to a whole number, then squares it in integers for an exact
  // check. 1200 bytes are 400 pixels and give side 20; 1203 bytes are 401 pixels, whose root also
  // rounds to 20, but 400 is not 401, so the result is 0.
  auto side = static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(pixels))));
  return side * side == pixels ? static_cast<int>(side) : 0;
}

int initContext(rknn_context* context, const void* model, std::uint32_t size) {
  if (context == nullptr || model == nullptr || size == 0) {
    return fail(RKNN_ERR_PARAM_INVALID, "rknn_init: no context, or no model bytes");
  }
  // Parsing and building the Context happen before the lock is taken, so loading a model does not
  // hold up lookups by other threads.
  auto parsed = rknn::standin::ParseColourMarkerModel(
      std::string_view(static_cast<const char*>(model), size));
  if (!parsed) return fail(RKNN_ERR_MODEL_INVALID, "rknn_init: " + parsed.error());

  auto loaded = std::make_shared<Context>(std::move(*parsed));
  Registry& r = registry();
  common::MutexLock lock(r.mu);
  // The caller's handle is written only after the entry is in the table; on any failure *context
  // keeps its old value.
  const rknn_context handle = r.next++;
  r.contexts.emplace(handle, std::move(loaded));
  *context = handle;
  return RKNN_SUCC;
}

int setInput(Context& ctx, std::uint32_t nInputs, const rknn_input* inputs) {
  if (nInputs != 1 || inputs == nullptr) {
    return fail(RKNN_ERR_PARAM_INVALID, "rknn_inputs_set: the model has exactly 1 input, " +
                                            std::to_string(nInputs) + " given");
  }
  const rknn_input& in = inputs[0];
  if (in.index != 0 || in.buf == nullptr) {
    return fail(RKNN_ERR_INPUT_INVALID, "rknn_inputs_set: input 0 has no buffer");
  }
  if (in.pass_through != 0 || in.type != RKNN_TENSOR_UINT8 || in.fmt != RKNN_TENSOR_NHWC) {
    return fail(RKNN_ERR_INPUT_INVALID,
                "rknn_inputs_set: input must be 8-bit unsigned NHWC without pass-through");
  }
  // All checks come before the first change to ctx, so a refused input leaves the previous image
  // and side in place for the next run.
  const int side = squareSide(in.size);
  if (side == 0) {
    return fail(RKNN_ERR_INPUT_INVALID,
                "rknn_inputs_set: " + std::to_string(in.size) + " bytes are no square RGB image");
  }
  const auto* bytes = static_cast<const std::uint8_t*>(in.buf);
  // Replaces only the input. The output of an earlier run can still be fetched until the next run
  // starts.
  ctx.input.assign(bytes, bytes + in.size);
  ctx.side = side;
  return RKNN_SUCC;
}

int runModel(Context& ctx) {
  if (ctx.side == 0) return fail(RKNN_ERR_INPUT_INVALID, "rknn_run: no input has been set");
  // Counted after the input check, so a run refused for lack of input does not advance the failure
  // schedule.
  ++ctx.runs;
  // Withdrawn before anything below can fail, so neither a scripted failure nor an exception
  // leaves the previous run's output on offer.
  ctx.outputReady = false;
  // With failEveryNRuns 3, runs 3, 6 and 9 fail. The test for zero must come first, as it also
  // prevents a remainder by zero.
  if (ctx.model.failEveryNRuns > 0 && ctx.runs % ctx.model.failEveryNRuns == 0) {
    return fail(RKNN_ERR_FAIL,
                "rknn_run: run " + std::to_string(ctx.runs) + " fails (every " +
                    std::to_string(ctx.model.failEveryNRuns) + ")",
                /*log=*/false);
  }
  rknn::standin::RunColourMarkers(ctx.model, ctx.input.data(), ctx.side, ctx.output);
  ctx.outputReady = true;
  return RKNN_SUCC;
}

int getOutputs(Context& ctx, std::uint32_t nOutputs, rknn_output* outputs) {
  if (nOutputs != 1 || outputs == nullptr) {
    return fail(RKNN_ERR_PARAM_INVALID, "rknn_outputs_get: the model has exactly 1 output, " +
                                            std::to_string(nOutputs) + " requested");
  }
  if (!ctx.outputReady) {
    return fail(RKNN_ERR_OUTPUT_INVALID, "rknn_outputs_get: no successful run to take outputs of");
  }
  rknn_output& out = outputs[0];
  // For example, 2100 rows of 6 values (two classes) are 12600 floats, or 50400 bytes.
  const auto bytes = static_cast<std::uint32_t>(ctx.output.size() * sizeof(float));
  out.index = 0;
  if (out.is_prealloc != 0) {
    // A larger buffer is accepted. Only the needed bytes are written, and out.size keeps the
    // caller's capacity.
    if (out.buf == nullptr || out.size < bytes) {
      return fail(RKNN_ERR_OUTPUT_INVALID, "rknn_outputs_get: preallocated output 0 holds " +
                                               std::to_string(out.size) + " bytes, " +
                                               std::to_string(bytes) + " needed");
    }
    std::memcpy(out.buf, ctx.output.data(), bytes);
    return RKNN_SUCC;
  }
  // No copy is made: the caller reads the context's own vector, which the next run may resize.
  out.buf = ctx.output.data();
  out.size = bytes;
  return RKNN_SUCC;
}

int queryInOutNum(void* info, std::uint32_t size) {
  if (size != sizeof(rknn_input_output_num)) {
    return fail(RKNN_ERR_PARAM_INVALID,
                "rknn_query: RKNN_QUERY_IN_OUT_NUM takes an rknn_input_output_num");
  }
  rknn_input_output_num num{};
  num.n_input = 1;
  num.n_output = 1;
  std::memcpy(info, &num, sizeof(num));
  return RKNN_SUCC;
}

// Fills the record for the output its index names; the model has output 0 only.
int queryOutputAttr(const Context& ctx, void* info, std::uint32_t size) {
  if (size != sizeof(rknn_tensor_attr)) {
    return fail(RKNN_ERR_PARAM_INVALID,
                "rknn_query: RKNN_QUERY_OUTPUT_ATTR takes an rknn_tensor_attr");
  }
  rknn_tensor_attr attr{};
  // Copied in first because the caller's index is an input; the record is only overwritten once
  // that index is accepted.
  std::memcpy(&attr, info, sizeof(attr));
  if (attr.index != 0) {
    return fail(RKNN_ERR_PARAM_INVALID,
                "rknn_query: the model has output 0 only, not " + std::to_string(attr.index));
  }
  const auto dims = ctx.model.OutputDims();
  // Zeroes the record so that unused dimensions and the rest of the name do not carry over the
  // caller's old bytes.
  attr = rknn_tensor_attr{};
  attr.index = 0;
  attr.n_dims = static_cast<std::uint32_t>(dims.size());
  std::copy(dims.begin(), dims.end(), attr.dims);
  std::snprintf(attr.name, sizeof(attr.name), "output0");
  // The product is the same in both layouts; only the order of the dimensions differs.
  attr.n_elems = static_cast<std::uint32_t>(ctx.model.rows * ctx.model.Stride());
  attr.size = attr.n_elems * static_cast<std::uint32_t>(sizeof(float));
  attr.fmt = RKNN_TENSOR_UNDEFINED;
  attr.type = RKNN_TENSOR_FLOAT32;
  std::memcpy(info, &attr, sizeof(attr));
  return RKNN_SUCC;
}

int unknownContext(const char* name) {
  return fail(RKNN_ERR_CTX_INVALID, std::string(name) + ": unknown context");
}

}  // namespace

extern "C" {

int rknn_init(rknn_context* context, void* model, uint32_t size, uint32_t /*flag*/,
              rknn_init_extend* extend) {
  return guarded("rknn_init", [&] {
    if (extend != nullptr) return fail(RKNN_ERR_PARAM_INVALID, "rknn_init: no extension is taken");
    return initContext(context, model, size);
  });
}

int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size) {
  return guarded("rknn_query", [&] {
    const auto ctx = find(context);
    if (ctx == nullptr) return unknownContext("rknn_query");
    if (info == nullptr) return fail(RKNN_ERR_PARAM_INVALID, "rknn_query: no record to fill");
    switch (cmd) {
      case RKNN_QUERY_IN_OUT_NUM:
        return queryInOutNum(info, size);
      case RKNN_QUERY_OUTPUT_ATTR:
        return queryOutputAttr(*ctx, info, size);
    }
    // Reached by command values that match neither case, since the switch has no default.
    return fail(RKNN_ERR_PARAM_INVALID,
                "rknn_query: only RKNN_QUERY_IN_OUT_NUM and RKNN_QUERY_OUTPUT_ATTR are answered");
  });
}

int rknn_inputs_set(rknn_context context, uint32_t n_inputs, rknn_input inputs[]) {
  return guarded("rknn_inputs_set", [&] {
    const auto ctx = find(context);
    return ctx ? setInput(*ctx, n_inputs, inputs) : unknownContext("rknn_inputs_set");
  });
}

int rknn_run(rknn_context context, rknn_run_extend* extend) {
  return guarded("rknn_run", [&] {
    if (extend != nullptr) return fail(RKNN_ERR_PARAM_INVALID, "rknn_run: no extension is taken");
    const auto ctx = find(context);
    return ctx ? runModel(*ctx) : unknownContext("rknn_run");
  });
}

int rknn_outputs_get(rknn_context context, uint32_t n_outputs, rknn_output outputs[],
                     rknn_output_extend* extend) {
  return guarded("rknn_outputs_get", [&] {
    if (extend != nullptr) {
      return fail(RKNN_ERR_PARAM_INVALID, "rknn_outputs_get: no extension is taken");
    }
    const auto ctx = find(context);
    return ctx ? getOutputs(*ctx, n_outputs, outputs) : unknownContext("rknn_outputs_get");
  });
}

int rknn_outputs_release(rknn_context context, uint32_t n_outputs, rknn_output outputs[]) {
  return guarded("rknn_outputs_release", [&] {
    if (find(context) == nullptr) return unknownContext("rknn_outputs_release");
    if (outputs == nullptr) return RKNN_SUCC;
    for (uint32_t i = 0; i < n_outputs; ++i) {
      // Frees nothing: the lent buffer stays with the context, and only the record's pointer and
      // size are cleared. Preallocated records are left alone because their buffers belong to the
      // caller.
      if (outputs[i].is_prealloc == 0) {
        outputs[i].buf = nullptr;
        outputs[i].size = 0;
      }
    }
    return RKNN_SUCC;
  });
}

int rknn_destroy(rknn_context context) {
  return guarded("rknn_destroy", [&] {
    Registry& r = registry();
    common::MutexLock lock(r.mu);
    // Erasing drops the table's reference; the Context itself goes when the last call still
    // holding it returns.
    return r.contexts.erase(context) == 1 ? RKNN_SUCC : unknownContext("rknn_destroy");
  });
}

// Bypasses guarded, which would clear the very text being asked for.
const char* rknn_standin_last_error(void) { return lastError.c_str(); }

}  // extern "C"
