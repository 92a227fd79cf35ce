# Build speed on small machines: a compiler cache shared by every build
# directory and every clone of the tree, and a faster linker.

# ccache, when installed. Precompiled headers are only cacheable with the
# sloppiness below; base_dir turns the tree's absolute paths into relative ones
# and the prefix map keeps them out of the objects, so a second clone in
# another folder (a CI run) finds what the first one compiled. The depend
# mode takes the headers from the compiler's dependency file instead of
# running the preprocessor once more on every miss.
option(VORNA_CCACHE "Compile through ccache when it is installed" ON)
find_program(VORNA_CCACHE_PROGRAM ccache)
if(VORNA_CCACHE AND VORNA_CCACHE_PROGRAM)
  set(_vorna_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
      CCACHE_PCH_EXTSUM=1
      ${VORNA_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_vorna_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_vorna_launcher})
endif()
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

# mold, else lld, else the default linker.
option(VORNA_FAST_LINKER "Link with mold or lld when installed" ON)
if(VORNA_FAST_LINKER)
  find_program(VORNA_MOLD mold)
  find_program(VORNA_LLD NAMES ld.lld ld.lld-19 ld.lld-14)
  if(VORNA_MOLD)
    add_link_options(-fuse-ld=mold)
  elseif(VORNA_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
