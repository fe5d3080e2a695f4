# Loopback HTTP clients and servers for the test harnesses and fakes (Debian builds
# cpp-httplib as a shared library, found through pkg-config).
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::CPPHTTPLIB)
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(kelvo_testsupport PUBLIC PkgConfig::CPPHTTPLIB)
