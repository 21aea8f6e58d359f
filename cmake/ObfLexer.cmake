# The obfuscation scanner's automaton: flex turns qelsdk/src/qelsdk_obf_lexer.l
# into compressed tables (plus a driver in the same file) at build time.
find_program(ORLINDE_FLEX NAMES flex REQUIRED)
set(ORLINDE_OBF_LEXER_SRC ${CMAKE_SOURCE_DIR}/qelsdk/src/qelsdk_obf_lexer.l)
set(ORLINDE_OBF_LEXER_OUT ${CMAKE_BINARY_DIR}/generated/qelsdk_obf_lexer.cpp)
add_custom_command(
  OUTPUT ${ORLINDE_OBF_LEXER_OUT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${ORLINDE_FLEX} --noline -o ${ORLINDE_OBF_LEXER_OUT} ${ORLINDE_OBF_LEXER_SRC}
  DEPENDS ${ORLINDE_OBF_LEXER_SRC}
  COMMENT "flex: obfuscation scanner tables"
  VERBATIM)
list(APPEND ORLINDE_SOURCES ${ORLINDE_OBF_LEXER_OUT})
# Targets of other directories that compile ORLINDE_SOURCES (the fuzzing
# build) depend on this one to have the file generated first.
add_custom_target(orlinde_obf_lexer DEPENDS ${ORLINDE_OBF_LEXER_OUT})
