# zot_lto_twin(TARGET): makes TARGET_lto, a copy of the library TARGET compiled for link-time
# optimisation, for a program that links its own optimised copy while the plain TARGET is the one
# installed and tested.
#
# The twin is TARGET as the build is generated: its sources, compile settings and usage
# requirements are read from TARGET then, so what is added to TARGET later is in the twin too. Its
# links are TARGET's as they stand when the twin is made, each linked target that has a twin
# replaced by that twin: make the twins of the dependencies first. Make the twin in TARGET's own
# directory, where TARGET's relative source paths mean the same files.
function(zot_lto_twin target)
  set(twin ${target}_lto)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "OBJECT_LIBRARY")
    add_library(${twin} OBJECT EXCLUDE_FROM_ALL)
  else()
    add_library(${twin} STATIC EXCLUDE_FROM_ALL)
  endif()
  foreach(property SOURCES COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES COMPILE_FEATURES
                   INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS INTERFACE_INCLUDE_DIRECTORIES
                   INTERFACE_COMPILE_FEATURES)
    set_property(TARGET ${twin} APPEND PROPERTY ${property} "$<TARGET_PROPERTY:${target},${property}>")
  endforeach()
  target_compile_options(${twin} PRIVATE -flto=thin)
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(links ${target} ${property})
    if(NOT links)
      continue()
    endif()
    set(twin_links "")
    foreach(link IN LISTS links)
      # A link may be wrapped ($<BUILD_INTERFACE:mox_support>, $<LINK_ONLY:...>); the target is inside.
      string(REGEX REPLACE "^(\\$<[A-Z_]+:)*([^$<>]+)>*$" "\\2" linked "${link}")
      if(TARGET ${linked}_lto)
        string(REPLACE "${linked}" "${linked}_lto" link "${link}")
      endif()
      list(APPEND twin_links "${link}")
    endforeach()
    set_property(TARGET ${twin} APPEND PROPERTY ${property} "${twin_links}")
  endforeach()
endfunction()
