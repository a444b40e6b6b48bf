# Writes the page's service worker for the files of one build: each file with its SHA-256, and
# the build named by them all and by the worker's code, so that a build that changes any file is a new worker with a
# cache of its own.
#   cmake -DDIST=dist/web -DTEMPLATE=platform/web/page/service-worker.js "-DFILES=index.html;..."
#         -P cmake/web_offline.cmake
cmake_minimum_required(VERSION 3.25)
set(list "")
set(entries "")
foreach(name IN LISTS FILES)
  if(NOT EXISTS ${DIST}/${name})
    message(FATAL_ERROR "${DIST}/${name}: missing")
  endif()
  file(SHA256 ${DIST}/${name} sum)
  string(APPEND list "${name} ${sum}\n")
  if(entries)
    string(APPEND entries ",\n")
  endif()
  string(APPEND entries "  { \"name\": \"${name}\", \"sha256\": \"${sum}\" }")
endforeach()
# The worker's own code is part of the build: a new worker never fills (or, failing, drops) the
# cache that the one before it serves from.
file(SHA256 ${TEMPLATE} sum)
string(APPEND list "service-worker.js ${sum}\n")
string(SHA256 build "${list}")
string(SUBSTRING ${build} 0 16 BUILD)
set(FILES_JSON "[\n${entries}\n]")
file(READ ${TEMPLATE} worker)
string(CONFIGURE "${worker}" worker @ONLY)
file(WRITE ${DIST}/service-worker.js.part "${worker}")
file(RENAME ${DIST}/service-worker.js.part ${DIST}/service-worker.js)
