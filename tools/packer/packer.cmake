# The web files packer, built for the host and run by the build (src/assets).
include_guard(GLOBAL)

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
find_package(OpenSSL REQUIRED)

add_library(talvoran_packer_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/pack.cpp)
talvoran_warnings(talvoran_packer_lib)
target_include_directories(talvoran_packer_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(talvoran_packer_lib PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

add_executable(talvoran_packer ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
talvoran_warnings(talvoran_packer)
target_link_libraries(talvoran_packer PRIVATE talvoran_packer_lib)
