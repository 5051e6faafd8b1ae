# Tests of the build information (run by CTest as a script): the parsing of
# commit ids and times, and the header that cmake/buildinfo.cmake writes
# for a source archive's filled-in file, its unfilled placeholders, and
# the overrides. WORK is a scratch folder.
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/buildinfo_parse.cmake)

set(_failures 0)
macro(expect_eq what got want)
  if(NOT "${got}" STREQUAL "${want}")
    message(SEND_ERROR "${what}: got '${got}', want '${want}'")
    math(EXPR _failures "${_failures} + 1")
  endif()
endmacro()

# Runs `parse` on the input before the last `sep` of each case and expects
# what follows it.
function(expect_cases label parse sep)
  foreach(_case ${ARGN})
    string(FIND "${_case}" "${sep}" _at REVERSE)
    string(SUBSTRING "${_case}" 0 ${_at} _in)
    math(EXPR _from "${_at} + 1")
    string(SUBSTRING "${_case}" ${_from} -1 _want)
    cmake_language(CALL ${parse} "${_in}" _got)
    expect_eq("${label} '${_in}'" "${_got}" "${_want}")
  endforeach()
  set(_failures ${_failures} PARENT_SCOPE)
endfunction()

set(_sha1 "7407f7819fa28b0a7abc5e007142a3755eeaef28")
set(_sha256 "4e1243bd22c66e76c2ba9eddc1f91394e57f9f83d1a5ab3ff6d2b4e4d8b81a90")
expect_cases("commit id" quarn_parse_commit_id "="
    "${_sha1}=${_sha1}"
    "7407F7819FA28B0A7ABC5E007142A3755EEAEF28=${_sha1}"
    "${_sha256}=${_sha256}"
    "7407f78="
    "${_sha1}0="
    "g407f7819fa28b0a7abc5e007142a3755eeaef28="
    "$Format:%H$="
    "=")

expect_cases("commit time" quarn_parse_commit_time "|"
    "2026-12-31T12:26:48+00:00|2026-12-31T12:26:48Z"
    "2026-12-31T12:26:48Z|2026-12-31T12:26:48Z"
    "2027-01-01T01:26:48+13:00|2026-12-31T12:26:48Z"
    "2026-12-31T08:56:48-03:30|2026-12-31T12:26:48Z"
    "2024-02-29T23:59:59Z|2024-02-29T23:59:59Z"
    "2024-03-01T00:30:00+01:00|2024-02-29T23:30:00Z"
    "2000-03-01T00:00:00Z|2000-03-01T00:00:00Z"
    "1970-01-01T00:00:00Z|1970-01-01T00:00:00Z"
    "1798720008|2026-12-31T12:26:48Z"
    "0|1970-01-01T00:00:00Z"
    "1970-01-01T00:30:00+01:00|"
    "1969-12-31T23:59:59Z|"
    "2026-13-01T00:00:00Z|"
    "2026-12-31T24:00:00Z|"
    "2026-12-31T12:26:48|"
    "2026-12-31 12:26:48Z|"
    "2026-12-31T12:26:48+0000|"
    "-5|"
    "9999999999999|"
    "$Format:%cI$|"
    "|")
expect_eq("SOURCE_DATE_EPOCH after parsing" "$ENV{SOURCE_DATE_EPOCH}" "")

# The header for a source tree without git of its own, with `git` as the
# git program. WORK may lie inside a checkout, whose commit must not count
# when the archive file is filled in.
function(generate name git archive override_id override_time)
  set(_src ${WORK}/${name})
  file(REMOVE_RECURSE ${_src})
  file(MAKE_DIRECTORY ${_src}/cmake)
  if(NOT archive STREQUAL "")
    file(WRITE ${_src}/cmake/buildinfo_archive.txt "${archive}")
  endif()
  set(_git)
  if(NOT git STREQUAL "")
    set(_git -DGIT=${git})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${_src} -DCOMPILER=gcc -DOUT=${_src}/buildinfo_gen.h ${_git}
                          -DOVERRIDE_ID=${override_id} -DOVERRIDE_TIME=${override_time}
                          -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/buildinfo.cmake
                  RESULT_VARIABLE _rc)
  expect_eq("${name}: buildinfo.cmake exit code" "${_rc}" "0")
  file(READ ${_src}/buildinfo_gen.h _header)
  foreach(_field COMMIT_ID COMMIT_TIME MODIFIED)
    string(REGEX MATCH "#define QUARN_BUILD_${_field} \"([^\"]*)\"" _m "${_header}")
    set(${name}_${_field} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  endforeach()
  set(_failures ${_failures} PARENT_SCOPE)
endfunction()

# What the repository's own file holds after `git archive`.
file(READ ${CMAKE_CURRENT_LIST_DIR}/buildinfo_archive.txt _unfilled)
string(REPLACE "$Format:%H$" "${_sha1}" _filled "${_unfilled}")
string(REPLACE "$Format:%cI$" "2026-12-31T13:26:48+01:00" _filled "${_filled}")
generate(archived "" "${_filled}" "" "")
expect_eq("archived commit" "${archived_COMMIT_ID}" "${_sha1}")
expect_eq("archived time" "${archived_COMMIT_TIME}" "2026-12-31T12:26:48Z")
expect_eq("archived modified" "${archived_MODIFIED}" "false")

# Without git nothing is known: the binary reports that.
generate(unfilled /bin/false "${_unfilled}" "" "")
expect_eq("unfilled commit" "${unfilled_COMMIT_ID}" "")
expect_eq("unfilled time" "${unfilled_COMMIT_TIME}" "")

# The settings replace the archive's values, each even when given alone.
generate(overridden "" "${_filled}" "${_sha256}" "2027-01-02T03:04:05Z")
expect_eq("overridden commit" "${overridden_COMMIT_ID}" "${_sha256}")
expect_eq("overridden time" "${overridden_COMMIT_TIME}" "2027-01-02T03:04:05Z")
generate(time_only "" "${_filled}" "" "2027-01-02T03:04:05Z")
expect_eq("time-only commit" "${time_only_COMMIT_ID}" "")
expect_eq("time-only time" "${time_only_COMMIT_TIME}" "2027-01-02T03:04:05Z")

if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} build information checks failed")
endif()
message(STATUS "build information checks passed")
