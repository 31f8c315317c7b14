# What the Windows cross-build needs in place of the build machine's own packages. Included by QvBuild before
# the project's warning flags, so that third-party sources build with their own.

# GoogleTest from the sources Debian ships with libgtest-dev: its libraries are built for the build machine
# only.
set(QV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for Windows")
if(NOT EXISTS "${QV_GOOGLETEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "no GoogleTest sources in ${QV_GOOGLETEST_SOURCE} (Debian: libgtest-dev)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory("${QV_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

# nlohmann/json is headers only: the build machine's copy serves, through a folder that holds nothing else
# (adding the build machine's /usr/include would put its C library before MinGW's).
set(qv_json_root "${CMAKE_BINARY_DIR}/host-headers")
find_path(QV_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(QV_NLOHMANN_INCLUDE AND NOT TARGET nlohmann_json::nlohmann_json)
  file(MAKE_DIRECTORY "${qv_json_root}")
  file(CREATE_LINK "${QV_NLOHMANN_INCLUDE}/nlohmann" "${qv_json_root}/nlohmann" SYMBOLIC)
  set(qv_json_config "${CMAKE_BINARY_DIR}/host-packages/nlohmann_json")
  file(WRITE "${qv_json_config}/nlohmann_jsonConfig.cmake"
       "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
       "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
       "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES\n"
       "    INTERFACE_INCLUDE_DIRECTORIES \"${qv_json_root}\")\n"
       "endif()\n")
  file(STRINGS "${QV_NLOHMANN_INCLUDE}/nlohmann/detail/abi_macros.hpp" qv_json_version_lines
       REGEX "#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) [0-9]+")
  string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*PATCH ([0-9]+).*" "\\1.\\2.\\3" qv_json_version
         "${qv_json_version_lines}")
  file(WRITE "${qv_json_config}/nlohmann_jsonConfigVersion.cmake"
       "set(PACKAGE_VERSION ${qv_json_version})\n"
       "if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)\n"
       "  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
       "else()\n"
       "  set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
       "endif()\n")
  set(nlohmann_json_DIR "${qv_json_config}" CACHE PATH "" FORCE)
endif()

# MinGW-w64's GCC 12 sees a bogus overlap in the inlined copy of `"literal" + std::string` at -O3 (GCC
# bug 105329); kept as a warning there, not an error.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-error=restrict)
endif()

# Boost.Asio and Boost.Beast are headers only as the bridge uses them: the build machine's copy serves, through
# the same folder of their own.
find_path(QV_BOOST_INCLUDE boost/version.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(QV_BOOST_INCLUDE AND NOT TARGET Boost::headers)
  file(MAKE_DIRECTORY "${qv_json_root}")
  file(CREATE_LINK "${QV_BOOST_INCLUDE}/boost" "${qv_json_root}/boost" SYMBOLIC)
  add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${qv_json_root}"
    # Windows 10 and later; Asio's sockets need Winsock and its extensions.
    INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00;WIN32_LEAN_AND_MEAN"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
  set(Boost_FOUND TRUE)
endif()
