/* Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: GCC calls
 * this at the start of every basic block. The block's address is hashed to a
 * map slot and the slot of the edge (previous block, this block) counted in
 * AFL++'s shared map, as AFL++'s own instrumentation does. */
#include <stdint.h>

#define GRALVEN_MAP_BITS 16

extern uint8_t* __afl_area_ptr;

static __thread uintptr_t previous;

void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  pc = (pc ^ (pc >> 15)) * UINT64_C(0x9E3779B97F4A7C15);
  const uintptr_t current = pc >> (64 - GRALVEN_MAP_BITS);
  __afl_area_ptr[current ^ previous]++;
  previous = current >> 1;
}
