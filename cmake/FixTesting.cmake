# Registers GoogleTest programs with ctest, one ctest entry per test case,
# so that a slow or hanging case is named on its own and stopped after its
# own time-out instead of holding up its whole program.
#
#   fix_add_gtest(<target> TIMEOUT <seconds> [WAITING])
#
# Each case takes one of the two "cpu" slots of cmake/ctest_resources.json,
# which the test presets hand to ctest, so at most two of them run at once.
# WAITING marks programs whose cases spend their time waiting out the fixed
# timers of the programs they drive (the probe waits ten seconds for a
# Logon, three per symbol): they take no slot and run beside the others.
# Without a resource file (plain ctest) every case is scheduled by -j alone.
#
# Labels come from the directory (set_property(DIRECTORY PROPERTY LABELS
# ...)), which ctest gives every test of that directory and the ones below
# it: a list-valued property does not survive the test discovery.
#
# TIMEOUT is the limit for one test case in the optimised build. The
# sanitizer builds (FIX_SANITIZE) run several times slower and get
# FIX_TEST_TIME_SCALE times as long. Entries are named
# "<target>.<Suite>.<Case>" (a typed suite's case gets "<type>" appended). The cases are listed by running the program
# with --gtest_list_tests right after it is linked; that run may take up to
# FIX_TEST_DISCOVERY_TIMEOUT seconds (a sanitizer build on a busy machine
# starts slowly).
include(GoogleTest)

if(FIX_SANITIZE)
  set(FIX_TEST_TIME_SCALE 4)
else()
  set(FIX_TEST_TIME_SCALE 1)
endif()
set(FIX_TEST_DISCOVERY_TIMEOUT 120)

function(fix_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WAITING" "TIMEOUT" "")
  if(NOT arg_TIMEOUT)
    message(FATAL_ERROR "fix_add_gtest(${target}): TIMEOUT is required")
  endif()
  math(EXPR timeout "${arg_TIMEOUT} * ${FIX_TEST_TIME_SCALE}")
  set(slot RESOURCE_GROUPS cpu:1)
  if(arg_WAITING)
    set(slot "")
  endif()
  # NO_PRETTY_VALUES: a parameterised case is named by its own name (or
  # index), never by the bytes of its parameter, which may hold addresses.
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}."
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT ${FIX_TEST_DISCOVERY_TIMEOUT}
    PROPERTIES TIMEOUT ${timeout} ${slot})
endfunction()
