# Runs at every build: records the source's commit time (UTC), commit id,
# modified flag and the compiler, rewriting the header only when it changes.
# Outside a git checkout the values stay empty and the program reports
# "<unknown>".
set(_time "")
set(_commit "")
set(_modified "false")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse HEAD
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    set(_commit "")
  else()
    execute_process(COMMAND ${GIT} -C ${SRC} show -s --format=%ct HEAD
      OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(TIMESTAMP _dummy "%s")
    # Convert the commit's Unix time to RFC 3339 UTC.
    set(ENV{SOURCE_DATE_EPOCH} ${_epoch})
    string(TIMESTAMP _time "%Y-%m-%dT%H:%M:%SZ" UTC)
    unset(ENV{SOURCE_DATE_EPOCH})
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
