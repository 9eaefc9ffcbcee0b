#include "kernel_path.hpp"

#include "kernel_hints_internal.hpp"
#include "kernel_open_internal.hpp"
#include "name_window_internal.hpp"

namespace testkernel {

void reset_kernel_path()
{
    name_window_forget();
    kernel_hints_clear();
    kernel_open_reset();
}

} // namespace testkernel
