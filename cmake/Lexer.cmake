# The message lexer is generated at build time by flex (reentrant scanner,
# prefix yyqel) from qelsdk/src/qelsdk_lexer.l; the generated C++ source goes
# to the build tree and is compiled into orlinde_objects with the other
# library sources.
find_package(FLEX 2.6 REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
FLEX_TARGET(qelsdk_lexer
  ${CMAKE_SOURCE_DIR}/qelsdk/src/qelsdk_lexer.l
  ${CMAKE_BINARY_DIR}/generated/qelsdk_lexer.cpp
  COMPILE_FLAGS "--noline -Cfe")
list(APPEND ORLINDE_SOURCES ${FLEX_qelsdk_lexer_OUTPUTS})
