# Checks embed_static.cmake's joined sources on a small tree of its own:
#   cmake -DEMBED=<embed_static.cmake> -DWORK=<scratch folder> -P embed_static_test.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT EMBED OR NOT WORK)
  message(FATAL_ERROR "embed_static_test.cmake: EMBED and WORK are required")
endif()

function(expect_eq what got want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${what}: got [${got}], want [${want}]")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
set(src "${WORK}/src")
file(WRITE "${src}/index.html" "<html></html>\n")
file(WRITE "${src}/README.md" "not served\n")
file(WRITE "${src}/js/plain.js" "var plain = 1;\n")
# Parts join in name order; a part without a final newline still ends its line.
file(WRITE "${src}/js/app/20-b.js" "var b = a; // [x];y\n")
file(WRITE "${src}/js/app/10-a.js" "var a = 1;")
file(WRITE "${src}/js/app/README.md" "not served\n")
file(WRITE "${src}/css/site/10-a.css" "a { color: red; }\n")
file(WRITE "${src}/css/site/20-b.css" "b { color: blue; }\n")

set(out "${WORK}/out/embedded.cpp")
execute_process(COMMAND "${CMAKE_COMMAND}" -DSRC_DIR=${src} -DOUT=${out} -P "${EMBED}" RESULT_VARIABLE rc ERROR_VARIABLE err)
expect_eq("embedding a good tree" "${rc}" "0")

file(READ "${WORK}/out/joined/js/app.js" joined)
expect_eq("joined script" "${joined}" "var a = 1;\nvar b = a; // [x];y\n")
file(READ "${WORK}/out/joined/css/site.css" joined)
expect_eq("joined style sheet" "${joined}" "a { color: red; }\nb { color: blue; }\n")

file(READ "${out}" table)
foreach(name IN ITEMS "js/app.js" "js/plain.js" "css/site.css" "index.html")
  string(FIND "${table}" "{\"${name}\"," at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the table lacks ${name}")
  endif()
endforeach()
foreach(name IN ITEMS "js/app/" "css/site/" "README.md")
  string(FIND "${table}" "\"${name}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the table serves ${name}")
  endif()
endforeach()
string(FIND "${table}" "joined/js/app.js" at)
if(at EQUAL -1)
  message(FATAL_ERROR "js/app.js is not taken from the joined file")
endif()

# An unchanged tree leaves the joined file alone (its time stamp feeds the rebuild check).
file(TIMESTAMP "${WORK}/out/joined/js/app.js" before "%s%f")
execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 1.1)
execute_process(COMMAND "${CMAKE_COMMAND}" -DSRC_DIR=${src} -DOUT=${out} -P "${EMBED}" RESULT_VARIABLE rc)
expect_eq("embedding again" "${rc}" "0")
file(TIMESTAMP "${WORK}/out/joined/js/app.js" after "%s%f")
expect_eq("joined file rewritten without a change" "${after}" "${before}")

# A served name that is both a file and a folder is refused.
file(WRITE "${src}/js/app.js" "var twice = 1;\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -DSRC_DIR=${src} -DOUT=${out} -P "${EMBED}" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "a file and a folder of the same served name were accepted")
endif()
string(FIND "${err}" "both js/app.js and the folder js/app/ exist" at)
if(at EQUAL -1)
  message(FATAL_ERROR "unexpected refusal: ${err}")
endif()

file(REMOVE_RECURSE "${WORK}")
message(STATUS "embed_static joined sources: ok")
