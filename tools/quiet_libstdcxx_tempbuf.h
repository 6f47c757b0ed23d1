// The first header of every precompiled header of a clang build. libstdc++ 12's
// std::stable_sort and std::stable_partition take their buffer through get_temporary_buffer,
// which it marks deprecated from C++17 on; clang reports that use, inside the library's own
// header, wherever our code instantiates those algorithms. The report is silenced for that
// header alone: the library's use, never one of ours. clang applies the state of
// `#pragma diagnostic` where a template is written, not where it is instantiated, so this
// header must be the first to include the library's.
#pragma once

#if defined(__clang__) && __has_include(<bits/stl_tempbuf.h>)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#endif
