# The wall between the engine and httpd, checked: with the engine library's
# own include directories and definitions, an engine file compiles, one that
# includes an httpd header does not, and neither does one that names httpd's
# records. Run by CTest (engine_wall) with CXX, INCS (;-separated), DEFS and
# DIR (a scratch folder) set.
file(MAKE_DIRECTORY ${DIR})
set(flags)
foreach(i ${INCS})
  list(APPEND flags -I${i})
endforeach()
foreach(d ${DEFS})
  list(APPEND flags -D${d})
endforeach()

function(probe name text expect_ok)
  file(WRITE ${DIR}/${name}.cpp "${text}")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${DIR}/${name}.cpp
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: an engine file does not compile with the engine's flags:\n${err}")
  elseif(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "${name}: compiled with the engine's flags, which must not see httpd")
  endif()
  message(STATUS "${name}: as it should be")
endfunction()

probe(engine_file "#include \"engine_internal.h\"\nint main() { return 0; }\n" TRUE)
probe(httpd_header "#include \"engine_internal.h\"\n#include \"httpd.h\"\nint main() { return 0; }\n" FALSE)
foreach(record request_rec ap_filter_t conn_rec server_rec)
  probe(names_${record} "#include \"engine_internal.h\"\nint main() { ${record} *r = nullptr; return r != nullptr; }\n" FALSE)
endforeach()
