# The page embedded in the program. If ui/package.json exists, the build runs the page's own
# build (`npm run build` in ui/, output ui/dist); otherwise it embeds the small placeholder page
# of shell/placeholder. Either folder becomes one generated .cpp with the files Brotli-compressed
# and the CSP hashes of the scripts index.html loads. The generated file is rewritten only when
# its content changes, so an unchanged page does not relink the program.
#
#   qv_embedded_assets(<out_var> NAMESPACE <ns> FUNCTION <name>)
#     sets <out_var> to the generated source, which defines
#     `qv::desktop::AssetTable <ns>::<name>()`.

include_guard(GLOBAL)

add_executable(qv_embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp
                               ${CMAKE_SOURCE_DIR}/platform/desktop/assets.cpp)
target_include_directories(qv_embed_assets PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(qv_embed_assets PRIVATE PkgConfig::brotli OpenSSL::Crypto)

# Re-configure when the page appears or goes away.
file(GLOB qv_page_manifest CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/package.json)

function(qv_embedded_assets out_var)
  cmake_parse_arguments(A "" "NAMESPACE;FUNCTION" "" ${ARGN})
  set(generated ${CMAKE_BINARY_DIR}/generated/embedded_assets/${A_FUNCTION}.cpp)
  if(qv_page_manifest)
    set(ui ${CMAKE_SOURCE_DIR}/ui)
    file(GLOB_RECURSE page_inputs CONFIGURE_DEPENDS
         ${ui}/src/* ${ui}/scripts/* ${ui}/public/* ${ui}/index.html ${ui}/package.json ${ui}/package-lock.json
         ${ui}/vite.config.* ${ui}/tsconfig*.json)
    list(FILTER page_inputs EXCLUDE REGEX "node_modules")
    set(stamp ${CMAKE_BINARY_DIR}/generated/embedded_assets/page-build.stamp)
    find_program(QV_NPM npm REQUIRED)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND sh -c "test -d node_modules || '${QV_NPM}' ci --no-audit --no-fund --loglevel=error"
      COMMAND ${QV_NPM} run build
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${page_inputs}
      WORKING_DIRECTORY ${ui}
      COMMENT "Building the page (npm run build)"
      VERBATIM USES_TERMINAL)
    set(page_dir ${ui}/dist)
    set(page_deps ${stamp})
  else()
    set(page_dir ${CMAKE_SOURCE_DIR}/shell/placeholder)
    file(GLOB_RECURSE page_deps CONFIGURE_DEPENDS ${page_dir}/*)
  endif()
  add_custom_command(
    OUTPUT ${generated}
    COMMAND qv_embed_assets ${page_dir} ${generated} ${A_NAMESPACE} ${A_FUNCTION}
    DEPENDS qv_embed_assets ${page_deps}
    COMMENT "Embedding the page from ${page_dir}"
    VERBATIM)
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()
