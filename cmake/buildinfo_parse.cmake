# The checks and conversions of the build information: a commit id, a
# commit time, and the file that a source archive carries them in
# (cmake/buildinfo_archive.txt, filled in by git archive through
# export-subst). Invalid input, such as the file's unfilled placeholders,
# gives "".

# <out> = the lower-case commit id, when `text` is 40 or 64 hex digits.
function(quarn_parse_commit_id text out)
  string(TOLOWER "${text}" _id)
  string(LENGTH "${_id}" _len)
  if(NOT _id MATCHES "^[0-9a-f]+$" OR NOT (_len EQUAL 40 OR _len EQUAL 64))
    set(_id "")
  endif()
  set(${out} "${_id}" PARENT_SCOPE)
endfunction()

# <out> = the commit time in RFC 3339 UTC ("2026-12-18T15:00:13Z"), from
# Unix seconds or an RFC 3339 time with "Z" or a numeric offset (git's
# %cI), from 1970 on.
function(quarn_parse_commit_time text out)
  set(${out} "" PARENT_SCOPE)
  if(text MATCHES "^[0-9]+$")
    string(LENGTH "${text}" _len)
    if(_len GREATER 12)  # past the year 33000: not a commit time
      return()
    endif()
    math(EXPR _epoch "${text}")
  elseif(text MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])T([0-9][0-9]):([0-9][0-9]):([0-9][0-9])(Z|[+-][0-9][0-9]:[0-9][0-9])$")
    set(_y ${CMAKE_MATCH_1})
    math(EXPR _m "${CMAKE_MATCH_2}")
    math(EXPR _d "${CMAKE_MATCH_3}")
    math(EXPR _hh "${CMAKE_MATCH_4}")
    math(EXPR _mm "${CMAKE_MATCH_5}")
    math(EXPR _ss "${CMAKE_MATCH_6}")
    set(_zone "${CMAKE_MATCH_7}")
    set(_offset 0)
    if(_zone MATCHES "^([+-])([0-9][0-9]):([0-9][0-9])$")
      math(EXPR _oh "${CMAKE_MATCH_2}")
      math(EXPR _om "${CMAKE_MATCH_3}")
      if(_oh GREATER 23 OR _om GREATER 59)
        return()
      endif()
      math(EXPR _offset "0 ${CMAKE_MATCH_1} (${_oh} * 3600 + ${_om} * 60)")
    endif()
    if(_y LESS 1970 OR _m LESS 1 OR _m GREATER 12 OR _d LESS 1 OR _d GREATER 31 OR _hh GREATER 23 OR
       _mm GREATER 59 OR _ss GREATER 60)
      return()
    endif()
    # Days from 1970-01-01 to the civil date, in years that start in
    # March so that the leap day comes last.
    if(_m LESS_EQUAL 2)
      math(EXPR _y "${_y} - 1")
      math(EXPR _mp "${_m} + 9")
    else()
      math(EXPR _mp "${_m} - 3")
    endif()
    math(EXPR _era "${_y} / 400")
    math(EXPR _yoe "${_y} - ${_era} * 400")
    math(EXPR _doy "(153 * ${_mp} + 2) / 5 + ${_d} - 1")
    math(EXPR _doe "${_yoe} * 365 + ${_yoe} / 4 - ${_yoe} / 100 + ${_doy}")
    math(EXPR _days "${_era} * 146097 + ${_doe} - 719468")
    math(EXPR _epoch "${_days} * 86400 + ${_hh} * 3600 + ${_mm} * 60 + ${_ss} - (${_offset})")
    if(_epoch LESS 0)
      return()
    endif()
  else()
    return()
  endif()
  # string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
  set(_saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${_epoch}")
  string(TIMESTAMP _time "%Y-%m-%dT%H:%M:%SZ" UTC)
  if(_saved STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    set(ENV{SOURCE_DATE_EPOCH} "${_saved}")
  endif()
  set(${out} "${_time}" PARENT_SCOPE)
endfunction()

# <id_out> and <time_out> from the archive file `path` ("" each when it is
# missing or not filled in).
function(quarn_read_archive_info path id_out time_out)
  set(_id "")
  set(_time "")
  if(EXISTS "${path}")
    file(STRINGS "${path}" _lines)
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "^commit (.*)$")
        quarn_parse_commit_id("${CMAKE_MATCH_1}" _id)
      elseif(_line MATCHES "^time (.*)$")
        quarn_parse_commit_time("${CMAKE_MATCH_1}" _time)
      endif()
    endforeach()
  endif()
  set(${id_out} "${_id}" PARENT_SCOPE)
  set(${time_out} "${_time}" PARENT_SCOPE)
endfunction()
