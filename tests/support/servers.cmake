# Test-server fixtures: moto and Ceph RGW started once per ctest run on free ports of 127.0.0.1.
# Included by cmake/Qv.cmake; see tests/support/README.md.
#
#   qv_test(... SERVERS moto rgw)        GoogleTest binaries (cmake/Qv.cmake)
#   qv_script_test(<name> LABELS ... COMMAND ... [SERVERS ...] [TIMEOUT s]
#                  [ENVIRONMENT K=V ...] [WORKING_DIRECTORY dir])
#                                         a script (Python, node, shell) as one CTest test
#
# Tests find the servers through QV_TEST_SERVERS_DIR (<dir>/<kind>.json and <kind>.env).

set(QV_TEST_SERVERS_DIR ${CMAKE_BINARY_DIR}/test-servers)
set(QV_TESTS_SUPPORT_PY ${CMAKE_SOURCE_DIR}/tests/support/py)
set(QV_TEST_SERVER_KINDS moto rgw)

# The Python that runs the launchers, the proxy and Python-driven tests: the first python3 on
# PATH that has boto3 (moto brings it), else the first python3.
if(NOT QV_PYTHON)
  find_program(_qv_py_first NAMES python3 python3.11)
  set(_qv_py ${_qv_py_first})
  foreach(cand python3 python3.11)
    find_program(_qv_cand_${cand} ${cand})
    if(_qv_cand_${cand})
      execute_process(COMMAND ${_qv_cand_${cand}} -c "import boto3"
                      RESULT_VARIABLE _qv_rc OUTPUT_QUIET ERROR_QUIET)
      if(_qv_rc EQUAL 0)
        set(_qv_py ${_qv_cand_${cand}})
        break()
      endif()
    endif()
  endforeach()
  if(NOT _qv_py)
    message(FATAL_ERROR "python3 not found: the test harness needs Python 3.11")
  endif()
  set(QV_PYTHON ${_qv_py} CACHE FILEPATH "Python of the test harness")
endif()

# Environment entries every server-using test gets.
set(QV_TEST_SUPPORT_ENV
    "QV_TEST_SERVERS_DIR=${QV_TEST_SERVERS_DIR}"
    "QV_TESTS_SUPPORT_PY=${QV_TESTS_SUPPORT_PY}"
    "QV_PYTHON=${QV_PYTHON}")

# qv_servers_for_test(<fixtures_out_var> <env_out_var> <kind>...)
# Registers (once per kind) the setup and cleanup tests of each server and returns the fixture
# names to require and the environment entries, appended to what the variables already hold.
function(qv_servers_for_test fixtures_out env_out)
  set(fixtures ${${fixtures_out}})
  set(env ${${env_out}})
  foreach(kind IN LISTS ARGN)
    if(NOT kind IN_LIST QV_TEST_SERVER_KINDS)
      message(FATAL_ERROR "unknown test server '${kind}' (known: ${QV_TEST_SERVER_KINDS})")
    endif()
    get_property(done GLOBAL PROPERTY QV_SERVER_FIXTURE_${kind})
    if(NOT done)
      set_property(GLOBAL PROPERTY QV_SERVER_FIXTURE_${kind} TRUE)
      foreach(action start stop)
        add_test(NAME qv_server_${kind}_${action}
                 COMMAND ${QV_PYTHON} -m qvtest.servers ${action} ${kind}
                         --dir ${QV_TEST_SERVERS_DIR})
        set_tests_properties(qv_server_${kind}_${action} PROPERTIES
          LABELS "servers" TIMEOUT 400
          ENVIRONMENT "PYTHONPATH=${QV_TESTS_SUPPORT_PY};PYTHONDONTWRITEBYTECODE=1")
      endforeach()
      set_tests_properties(qv_server_${kind}_start PROPERTIES FIXTURES_SETUP qv_server_${kind})
      set_tests_properties(qv_server_${kind}_stop PROPERTIES FIXTURES_CLEANUP qv_server_${kind})
    endif()
    list(APPEND fixtures qv_server_${kind})
  endforeach()
  foreach(e IN LISTS QV_TEST_SUPPORT_ENV)
    if(NOT e IN_LIST env)
      list(APPEND env "${e}")
    endif()
  endforeach()
  set(${fixtures_out} ${fixtures} PARENT_SCOPE)
  set(${env_out} ${env} PARENT_SCOPE)
endfunction()

# qv_script_test(<name> LABELS ... COMMAND ... [SERVERS ...] [TIMEOUT s] [ENVIRONMENT K=V ...]
#                [WORKING_DIRECTORY dir])
# A test driven by a script. ${QV_PYTHON} names the harness's Python; PYTHONPATH holds the
# qvtest module. The test passes when the command exits 0.
function(qv_script_test name)
  cmake_parse_arguments(A "" "TIMEOUT;WORKING_DIRECTORY"
                        "LABELS;COMMAND;SERVERS;ENVIRONMENT" ${ARGN})
  if(QV_TSAN)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_WORKING_DIRECTORY)
    set(A_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(env ${A_ENVIRONMENT} "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "QV_BINARY_DIR=${CMAKE_BINARY_DIR}"
          "PYTHONPATH=${QV_TESTS_SUPPORT_PY}" "PYTHONDONTWRITEBYTECODE=1" ${QV_TEST_SUPPORT_ENV})
  set(fixtures "")
  if(A_SERVERS)
    qv_servers_for_test(fixtures env ${A_SERVERS})
  endif()
  add_test(NAME ${name} COMMAND ${A_COMMAND} WORKING_DIRECTORY ${A_WORKING_DIRECTORY})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
                       ENVIRONMENT "${env}" FIXTURES_REQUIRED "${fixtures}")
endfunction()
