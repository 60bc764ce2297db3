/*
 * Runs the counter as a process.
 */
#include "counter/pipeline.h"

// Exit status 1 means store or detector setup failed.
int main() { return counter::Run(); }
