# cmake -DQV_SOURCE_DIR=<repo> -P cmake/check_layers.cmake
# Checks the layer rules themselves on a few fixed cases, then every folder of the program
# (platform/, core/, shell/) for includes that run the wrong way. Fails listing each one.

include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

set(failures "")
foreach(case
    "platform/json|core/error|refused" "platform/aws|shell/commands|refused" "core/browse|platform/desktop|refused"
    "core/app|shell/lib|refused" "shell/commands|tests/support|refused" "core/browse|platform/desktopx|allowed"
    "core/browse|platform/aws|allowed" "core/app|core/accounts/sso|allowed" "shell/commands|platform/desktop|allowed"
    "shell/lib|core/app|allowed" "platform/aws|platform/http|allowed")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  list(GET parts 2 expected)
  qv_layer_violation(rule "${from}" "${to}")
  if((expected STREQUAL "refused" AND NOT rule) OR (expected STREQUAL "allowed" AND rule))
    list(APPEND failures "the rules should have ${expected} ${from} -> ${to}")
  endif()
endforeach()

foreach(top platform core shell)
  file(GLOB_RECURSE sources RELATIVE ${QV_SOURCE_DIR} ${QV_SOURCE_DIR}/${top}/*.hpp ${QV_SOURCE_DIR}/${top}/*.cpp
       ${QV_SOURCE_DIR}/${top}/*.h)
  set(folders "")
  foreach(source IN LISTS sources)
    if(source MATCHES "node_modules")
      continue()
    endif()
    get_filename_component(folder "${source}" DIRECTORY)
    list(APPEND folders "${folder}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    qv_include_violations(found ${QV_SOURCE_DIR} "${folder}")
    list(APPEND failures ${found})
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "layer rules broken:\n  ${text}")
endif()
message(STATUS "every include runs shell -> core -> platform")
