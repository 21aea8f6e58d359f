# Compiles a one-line source that includes HEADER against the include
# directories INCLUDES ("|"-separated: a floor's own) and checks the outcome:
#   EXPECT=found    the header must be found and compile
#   EXPECT=missing  the compiler must stop because the header is not found
# Run by ctest: cmake -DCXX=... -DINCLUDES=... -DHEADER=... -DEXPECT=...
#   -DWORK=<dir> -P FloorIncludeCheck.cmake
foreach(var CXX INCLUDES HEADER EXPECT WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "FloorIncludeCheck: ${var} not set")
  endif()
endforeach()

string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags)
foreach(d IN LISTS dirs)
  list(APPEND flags "-I${d}")
endforeach()
string(MAKE_C_IDENTIFIER "${HEADER}" stem)
file(MAKE_DIRECTORY ${WORK})
set(src ${WORK}/${stem}.cpp)
file(WRITE ${src} "#include \"${HEADER}\"\nint main() { return 0; }\n")
execute_process(
  COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${src}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)

string(FIND "${out}" "${HEADER}: No such file or directory" not_found)
if(EXPECT STREQUAL "found")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "\"${HEADER}\" should compile here, got:\n${out}")
  endif()
elseif(EXPECT STREQUAL "missing")
  if(rc EQUAL 0)
    message(FATAL_ERROR "\"${HEADER}\" compiled, want it out of reach")
  endif()
  if(not_found EQUAL -1)
    message(FATAL_ERROR "\"${HEADER}\" failed for another reason than being out of reach:\n${out}")
  endif()
else()
  message(FATAL_ERROR "FloorIncludeCheck: EXPECT must be found or missing, got ${EXPECT}")
endif()
