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
# Every file but the HTML pages carries a version, a digest of its bytes:
# the pages name it as "?v=" after the file's path, and a request with the
# current version may be kept by the browser for good.
set(versions "")
foreach(asset ${assets})
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 url)
  list(GET parts 1 file)
  list(GET parts 2 type)
  if(NOT type STREQUAL "text/html")
    file(SHA256 ${PAGE_DIR}/${file} digest)
    string(SUBSTRING "${digest}" 0 16 version)
    list(APPEND versions "${url}|${version}")
  endif()
endforeach()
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
  set(version "")
  if(type MATCHES "^text/html")
    # The page names each file it loads with its version: `"app.js"` or
    # `"/app.js"` becomes `"app.js?v=..."`.
    file(READ ${PAGE_DIR}/${file} text)
    foreach(named ${versions})
      string(REPLACE "|" ";" named_parts "${named}")
      list(GET named_parts 0 named_url)
      list(GET named_parts 1 named_version)
      string(SUBSTRING "${named_url}" 1 -1 relative)
      string(REPLACE "\"${named_url}\"" "\"${named_url}?v=${named_version}\"" text "${text}")
      string(REPLACE "\"${relative}\"" "\"${relative}?v=${named_version}\"" text "${text}")
    endforeach()
    string(HEX "${text}" hex)
  else()
    file(READ ${PAGE_DIR}/${file} hex HEX)
    foreach(named ${versions})
      string(REPLACE "|" ";" named_parts "${named}")
      list(GET named_parts 0 named_url)
      if(named_url STREQUAL url)
        list(GET named_parts 1 version)
      endif()
    endforeach()
  endif()
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND out "const unsigned char kAsset${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${url}\", \"${type}\", kAsset${index}, ${size}, \"${version}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND out "}  // namespace\n\nconst PageAsset kPageAssets[] = {\n${table}};\n")
string(APPEND out "const size_t kPageAssetCount = ${index};\n\n}  // namespace quarn_front\n")
file(WRITE ${OUTPUT}.tmp "${out}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
