# Warnings for our own code only; third-party headers come in as system includes.
add_library(ox_warnings INTERFACE)
target_compile_options(ox_warnings INTERFACE -Wall -Wextra -Werror)
