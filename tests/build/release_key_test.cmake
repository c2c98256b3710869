# Configures the project with keys that decode to no usable Ed25519 point; each must fail with
# its reason. Only the configure step runs.
set(cases
  "0000000000000000000000000000000000000000000000000000000000000000|it is a point of small order"
  "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f|it is a point of small order"
  "0200000000000000000000000000000000000000000000000000000000000000|it is not a point on the curve"
  "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f|its encoding is not canonical"
  "9599999999999999999999999999999999999999999999999999999999999999|it is not in the prime-order subgroup")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 key)
  list(GET case 1 reason)
  file(REMOVE_RECURSE ${SCRATCH})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH} -G ${GENERATOR}
                          -DZORVAN_RELEASE_KEY=${key} -DZORVAN_API_ORIGIN=https://localhost:48443
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result EQUAL 0)
    message(FATAL_ERROR "configure accepted the release key ${key}")
  endif()
  string(REGEX REPLACE "[ \n]+" " " err "${err}")  # CMake wraps long messages
  string(FIND "${err}" "ZORVAN_RELEASE_KEY is not a usable Ed25519 public key: ${reason}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "key ${key}: expected \"${reason}\", configure said:\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE ${SCRATCH})
