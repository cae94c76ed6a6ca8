# Runs tests under nss_wrapper (test accounts, real set*id calls: needs
# root) or nss_wrapper with uid_wrapper (test accounts, simulated set*id
# calls: no root needed). The accounts are listed in nss_accounts.h.
#
#   qeld_wrapper_environment(<out_var> NSS|UID)
#     <out_var>: the NAME=VALUE list for the ENVIRONMENT test property.
#   qeld_add_wrapped_tests(<target> [args...])
#     Registers <target> as the tests <target>.nss and <target>.uid_wrapper.
#
# In a sanitizer build the ASan runtime goes first in LD_PRELOAD (it must be
# the first library) and both wrappers run without RTLD_DEEPBIND.
include_guard(GLOBAL)

find_library(QELD_NSS_WRAPPER_LIBRARY nss_wrapper)
find_library(QELD_UID_WRAPPER_LIBRARY uid_wrapper)

# A cache entry: visible to every folder, whichever included this first.
set(QELD_TEST_ACCOUNTS_DIR ${CMAKE_BINARY_DIR}/test-accounts
    CACHE INTERNAL "passwd and group files of the test accounts")
file(WRITE ${QELD_TEST_ACCOUNTS_DIR}/passwd
"root:x:0:0:root:/root:/bin/sh
quarnadmin:x:61001:61001:Test admin:/tmp:/bin/false
quarnuser:x:61002:61002:Test user:/tmp:/bin/false
quarnother:x:61003:61003:Other test user:/tmp:/bin/false
quarnboss:x:61004:61100:Test admin by primary group:/tmp:/bin/false
webapi-index:x:61010:61010:Test indexer:/nonexistent:/bin/false
webapi-front:x:61011:61011:Test fronts:/nonexistent:/bin/false
quarn-decoder:x:61012:61012:Test decoders:/nonexistent:/bin/false
webapi-cache:x:61013:61013:Test cache keeper:/nonexistent:/bin/false
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
")
file(WRITE ${QELD_TEST_ACCOUNTS_DIR}/group
"root:x:0:
quarnadmin:x:61001:
quarnuser:x:61002:
quarnother:x:61003:
administrators:x:61100:quarnadmin
quarnshare:x:61101:quarnuser,quarnother
webapi-index:x:61010:
webapi-front:x:61011:
quarn-decoder:x:61012:
webapi-cache:x:61013:
nogroup:x:65534:
")

function(qeld_wrapper_environment out_var mode)
  set(preload "")
  set(env "")
  if(QUARN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND preload ${asan_runtime})
  endif()
  if(QUARN_SANITIZE)
    list(APPEND env NSS_WRAPPER_DISABLE_DEEPBIND=1
                    UID_WRAPPER_DISABLE_DEEPBIND=1)
  endif()
  if(mode STREQUAL "UID")
    list(APPEND preload ${QELD_UID_WRAPPER_LIBRARY})
    list(APPEND env UID_WRAPPER=1 UID_WRAPPER_ROOT=1)
  elseif(NOT mode STREQUAL "NSS")
    message(FATAL_ERROR "qeld_wrapper_environment: mode is NSS or UID")
  endif()
  list(APPEND preload ${QELD_NSS_WRAPPER_LIBRARY})
  string(JOIN ":" preload_text ${preload})
  list(APPEND env
    "LD_PRELOAD=${preload_text}"
    "NSS_WRAPPER_PASSWD=${QELD_TEST_ACCOUNTS_DIR}/passwd"
    "NSS_WRAPPER_GROUP=${QELD_TEST_ACCOUNTS_DIR}/group")
  set(${out_var} "${env}" PARENT_SCOPE)
endfunction()

function(qeld_add_wrapped_tests target)
  if(NOT QELD_NSS_WRAPPER_LIBRARY)
    message(WARNING "nss_wrapper missing: ${target} runs plain only")
    return()
  endif()
  set(variants nss)
  # Debian's uid_wrapper installs for one architecture only, so a cross
  # build for another may have to do without it.
  if(QELD_UID_WRAPPER_LIBRARY)
    list(APPEND variants uid_wrapper)
  else()
    message(WARNING "uid_wrapper missing: ${target} has no uid_wrapper run")
  endif()
  foreach(variant ${variants})
    if(variant STREQUAL "nss")
      qeld_wrapper_environment(env NSS)
    else()
      qeld_wrapper_environment(env UID)
    endif()
    add_test(NAME ${target}.${variant} COMMAND ${target} ${ARGN})
    set_tests_properties(${target}.${variant} PROPERTIES ENVIRONMENT "${env}")
  endforeach()
endfunction()
