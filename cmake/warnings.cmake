# One warning set for every target of the project.
add_library(velora_warnings INTERFACE)
target_compile_options(velora_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wsuggest-override
  # Designated initializers leave the other members at their defaults on purpose.
  -Wno-missing-field-initializers)
if(VELORA_WERROR)
  target_compile_options(velora_warnings INTERFACE -Werror)
endif()
