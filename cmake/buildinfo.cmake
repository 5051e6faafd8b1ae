# Runs at every build: records the source's commit time (UTC), commit id,
# modified flag and the compiler, rewriting the header only when it changes.
#
# The values come from, in order: the QUARN_BUILD_COMMIT_ID and
# QUARN_BUILD_COMMIT_TIME cache settings (passed in as OVERRIDE_ID and
# OVERRIDE_TIME, checked at configure time); git, when the source is a
# checkout of its own; cmake/buildinfo_archive.txt as `git archive` filled
# it in; git of an enclosing checkout (a source tree kept inside another
# repository). With none of them the values stay empty and the program
# reports "<unknown>".
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/buildinfo_parse.cmake)

set(_time "")
set(_commit "")
set(_modified "false")

if(NOT "${OVERRIDE_ID}" STREQUAL "" OR NOT "${OVERRIDE_TIME}" STREQUAL "")
  set(_commit "${OVERRIDE_ID}")
  set(_time "${OVERRIDE_TIME}")
else()
  set(_git_commit "")
  set(_git_own FALSE)
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND ${GIT} -C ${SRC} rev-parse HEAD
      OUTPUT_VARIABLE _git_commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      set(_git_commit "")
    else()
      execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --show-toplevel
        OUTPUT_VARIABLE _top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT "${_top}" STREQUAL "")
        get_filename_component(_top "${_top}" REALPATH)
        get_filename_component(_src "${SRC}" REALPATH)
        if(_top STREQUAL _src)
          set(_git_own TRUE)
        endif()
      endif()
    endif()
  endif()

  set(_archive_commit "")
  set(_archive_time "")
  if(NOT _git_own)
    quarn_read_archive_info(${SRC}/cmake/buildinfo_archive.txt _archive_commit _archive_time)
  endif()

  if(NOT _git_own AND (NOT _archive_commit STREQUAL "" OR NOT _archive_time STREQUAL ""))
    set(_commit "${_archive_commit}")
    set(_time "${_archive_time}")
  elseif(NOT _git_commit STREQUAL "")
    set(_commit "${_git_commit}")
    execute_process(COMMAND ${GIT} -C ${SRC} show -s --format=%ct HEAD
      OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    quarn_parse_commit_time("${_epoch}" _time)
    execute_process(COMMAND ${GIT} -C ${SRC} status --porcelain
      OUTPUT_VARIABLE _status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT _status STREQUAL "")
      set(_modified "true")
    endif()
  endif()
endif()

set(_content "// Generated at build time.
#define QUARN_BUILD_COMMIT_TIME \"${_time}\"
#define QUARN_BUILD_COMMIT_ID \"${_commit}\"
#define QUARN_BUILD_MODIFIED \"${_modified}\"
#define QUARN_BUILD_COMPILER \"${COMPILER}\"
#define QUARN_BUILD_SOURCE_ROOT \"${SRC}\"
")
set(_old "")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
endif()
if(NOT _old STREQUAL _content)
  file(WRITE ${OUT} "${_content}")
endif()
