// The helper process's allocator policy on glibc.
#pragma once

#include <malloc.h>

namespace WebRTCHelper {

// Media frames arrive one after another at up to a few hundred kilobytes each. By default glibc
// serves every block above 128 KiB with a fresh mapping, or trims the heap when such a block
// is freed, so each frame pays for page faults and an unmapping that interrupts every core
// (several tenths of a millisecond per 100 KB frame on a virtual machine). Blocks up to 1 MiB
// come from the heap instead, and the heap keeps up to 32 MiB it no longer uses; the rare
// larger frames are still mapped and given back.
inline void useHeapForFrameBuffers() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

}  // namespace WebRTCHelper
