# The treatment every target of the project gets, in one call:
#
#   tally_target(<target>...)
#
# links the target PRIVATE to `tally_warnings`, the project's warning set
# (with -Werror when TALLY_WARNINGS_AS_ERRORS is on), so the flags apply to
# the project's own sources and never leak to whoever links the target.
# `tally_check_targets()`, called once at the end of the top CMakeLists,
# fails the configure when a library or executable of the project was left
# out, so a new target cannot quietly build without the warnings.

add_library(tally_warnings INTERFACE)
target_compile_options(tally_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  # Narrowing of integers and floating-point values, and double arithmetic
  # sneaking into float expressions. GCC's -Wconversion leaves out sign
  # changes; clang's includes them, so they are turned off to keep the two
  # compilers to the same rule.
  -Wconversion $<$<CXX_COMPILER_ID:Clang>:-Wno-sign-conversion> -Wdouble-promotion
  # Casts that hide what they do, or drop const.
  -Wold-style-cast -Wcast-qual -Wcast-align
  # Not -Wnull-dereference: GCC 12 reports it from inside libstdc++ after
  # inlining, where no null pointer can occur, and which call sites it
  # reports changes with the optimiser.
  # Class hierarchies: deleting through a base, hiding and overriding.
  -Wnon-virtual-dtor -Woverloaded-virtual -Wsuggest-override
  -Wundef -Wextra-semi -Wzero-as-null-pointer-constant -Wvla
  $<$<CXX_COMPILER_ID:GNU>:-Wduplicated-cond -Wduplicated-branches -Wlogical-op>
  $<$<BOOL:${TALLY_WARNINGS_AS_ERRORS}>:-Werror>)

function(tally_target)
  foreach(target IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE tally_warnings)
    set_property(TARGET ${target} PROPERTY TALLY_TARGET ON)
  endforeach()
endfunction()

# Walks `dir` (the top source directory by default) and its subdirectories.
function(tally_check_targets)
  if(ARGC GREATER 0)
    set(dir "${ARGV0}")
  else()
    set(dir "${PROJECT_SOURCE_DIR}")
  endif()
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      get_target_property(treated ${target} TALLY_TARGET)
      if(NOT treated)
        message(FATAL_ERROR "target ${target} (${dir}) lacks the project's warnings: add tally_target(${target})")
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tally_check_targets("${sub}")
  endforeach()
endfunction()
