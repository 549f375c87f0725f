# Writes a manual page with its ".so man/NAME.roff" lines replaced by those
# files, so that an installed page stands alone (in the source tree the
# pages read the fragments themselves: man -l man/vorn.1 from its top).
#
#   cmake -DSOURCE_DIR=<top of the tree> -DPAGE=<page> -DOUTPUT=<file> -P man/join.cmake
file(READ "${PAGE}" text)
while(text MATCHES "(^|\n)(\\.so (man/[A-Za-z0-9_.-]+\\.roff)\n)")
  set(request "${CMAKE_MATCH_2}")
  set(fragment_path "${SOURCE_DIR}/${CMAKE_MATCH_3}")
  if(NOT EXISTS "${fragment_path}")
    message(FATAL_ERROR "${PAGE}: ${request} names no file")
  endif()
  file(READ "${fragment_path}" fragment)
  string(REPLACE "${request}" "${fragment}" text "${text}")
endwhile()
file(WRITE "${OUTPUT}.part" "${text}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
