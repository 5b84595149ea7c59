// How many CPUs the relay may use.
#pragma once

namespace qr {

// The CPUs in the calling thread's affinity mask (what a container's or
// taskset's CPU set leaves us), at least 1; the number of CPUs the host has
// when the mask cannot be read.
unsigned usableCpus();

}  // namespace qr
