# Writes OUTPUT, a C++ source defining quarn_front::kPageAssets from the page's
# files. Run by the build whenever one of them changes.
# URL path|file|content type (text gets its charset below).
set(assets
  "/|index.html|text/html"
  "/app.js|app.js|text/javascript"
  "/style.css|style.css|text/css"
  "/favicon.svg|favicon.svg|image/svg+xml"
  "token-page|token.html|text/html"
  "/login.html|login.html|text/html"
  "/login.js|login.js|text/javascript"
  "/login.css|login.css|text/css"
  "/i18n.js|i18n.js|text/javascript"
  "/lang/en.js|lang/en.js|text/javascript"
  "/lang/de.js|lang/de.js|text/javascript"
  "/lang/fr.js|lang/fr.js|text/javascript"
  "/lang/es.js|lang/es.js|text/javascript"
  "/lang/zh-CN.js|lang/zh-CN.js|text/javascript")
set(out "// Generated from host/front/page/ by embed.cmake; do not edit.\n")
string(APPEND out "#include \"host/front/page_assets.h\"\n\nnamespace quarn_front {\nnamespace {\n")
set(table "")
set(index 0)
foreach(asset ${assets})
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 url)
  list(GET parts 1 file)
  list(GET parts 2 type)
  if(type MATCHES "^text/")
    string(APPEND type "; charset=utf-8")
  endif()
  file(READ ${PAGE_DIR}/${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND out "const unsigned char kAsset${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${url}\", \"${type}\", kAsset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND out "}  // namespace\n\nconst PageAsset kPageAssets[] = {\n${table}};\n")
string(APPEND out "const size_t kPageAssetCount = ${index};\n\n}  // namespace quarn_front\n")
file(WRITE ${OUTPUT}.tmp "${out}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
