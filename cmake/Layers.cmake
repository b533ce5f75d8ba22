# The layers of the source tree and the one direction their dependencies run:
# shell -> core -> platform. platform/ knows nothing of core/ or shell/; core/ never uses shell/
# nor platform/desktop (channel sinks are made in shell/commands); the program never uses tests/.
# Used at configure time by qv_library (its DEPS and its folder's includes) and by the
# layers test, which scans every source of the program (cmake/check_layers.cmake).

# qv_layer_violation(<out> <from> <to>): <from> and <to> are folders ("core/browse",
# "platform/desktop"). Sets <out> to the rule a dependency of <from> on <to> breaks, or to "".
function(qv_layer_violation out from to)
  set(rule "")
  if(from MATCHES "^platform(/|$)" AND to MATCHES "^(core|shell)(/|$)")
    set(rule "platform/ knows nothing of core/ or shell/")
  elseif(from MATCHES "^core(/|$)" AND to MATCHES "^shell(/|$)")
    set(rule "core/ never uses shell/")
  elseif(from MATCHES "^core(/|$)" AND to MATCHES "^platform/desktop(/|$)")
    set(rule "core/ never uses platform/desktop: channel sinks are made in shell/commands")
  elseif(from MATCHES "^(platform|core|shell)(/|$)" AND to MATCHES "^tests(/|$)")
    set(rule "the program never uses tests/")
  endif()
  set(${out} "${rule}" PARENT_SCOPE)
endfunction()

# qv_target_folder(<out> <target>): qv_core_accounts_credentials -> core/accounts/credentials;
# anything not named qv_... gives "" (a system library: no layer).
function(qv_target_folder out target)
  set(folder "")
  if(target MATCHES "^qv_(.+)$")
    string(REPLACE "_" "/" folder "${CMAKE_MATCH_1}")
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# qv_include_violations(<out> <root> <folder>): one "file: #include "x" (rule)" line per quoted
# include of a file directly in <root>/<folder> that runs the wrong way.
function(qv_include_violations out root folder)
  set(found "")
  file(GLOB sources ${root}/${folder}/*.hpp ${root}/${folder}/*.cpp ${root}/${folder}/*.h)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        continue()
      endif()
      set(included "${CMAKE_MATCH_1}")
      get_filename_component(included_folder "${included}" DIRECTORY)
      if(included_folder STREQUAL "")
        continue()
      endif()
      qv_layer_violation(rule "${folder}" "${included_folder}")
      if(rule)
        file(RELATIVE_PATH rel ${root} ${source})
        list(APPEND found "${rel}: #include \"${included}\" (${rule})")
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# qv_check_layers(<target> <folder> <deps>...): stops the configuration when the library of
# <folder> depends on, or its sources include, what its layer may not use.
function(qv_check_layers target folder)
  foreach(dep IN LISTS ARGN)
    qv_target_folder(dep_folder "${dep}")
    if(dep_folder STREQUAL "")
      continue()
    endif()
    qv_layer_violation(rule "${folder}" "${dep_folder}")
    if(rule)
      message(FATAL_ERROR "${target} may not depend on ${dep}: ${rule}")
    endif()
  endforeach()
  qv_include_violations(found ${CMAKE_SOURCE_DIR} "${folder}")
  if(found)
    list(JOIN found "\n  " text)
    message(FATAL_ERROR "${target} includes what its layer may not use:\n  ${text}")
  endif()
endfunction()
