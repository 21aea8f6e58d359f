# The HTML lexer of the token scanner, generated with flex at build time from
# qelsdk/src/qelsdk_html_lexer.l into the build tree and compiled with the
# library sources (it joins ORLINDE_SOURCES, so every build of the sources,
# the fuzzing one included, carries it).
#
# Full tables (-Cf) trade about 1 MB of read-only data for a lexer that takes
# one table step per byte.
find_program(FLEX_PROGRAM flex REQUIRED)

set(ORLINDE_HTML_LEXER_SRC ${CMAKE_SOURCE_DIR}/qelsdk/src/qelsdk_html_lexer.l)
set(ORLINDE_HTML_LEXER_OUT ${CMAKE_BINARY_DIR}/generated/qelsdk_html_lexer.cpp)

add_custom_command(
  OUTPUT ${ORLINDE_HTML_LEXER_OUT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${FLEX_PROGRAM} -Cf -o ${ORLINDE_HTML_LEXER_OUT} ${ORLINDE_HTML_LEXER_SRC}
  DEPENDS ${ORLINDE_HTML_LEXER_SRC}
  COMMENT "Generating the HTML lexer"
  VERBATIM)

set_source_files_properties(${ORLINDE_HTML_LEXER_OUT} PROPERTIES GENERATED TRUE)

list(APPEND ORLINDE_SOURCES ${ORLINDE_HTML_LEXER_OUT})
