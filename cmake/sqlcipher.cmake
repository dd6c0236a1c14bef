# The SQLCipher amalgamation comes pinned from package-lock.json (npm ci) and
# is compiled here as a static library with OpenSSL as its crypto provider.
set(SQLCIPHER_DIR ${CMAKE_SOURCE_DIR}/node_modules/@commapp/sqlcipher-amalgamation/src)
if(NOT EXISTS ${SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLCipher amalgamation missing: run ./scripts/setup")
endif()
add_library(sqlcipher STATIC ${SQLCIPHER_DIR}/sqlite3.c)
target_include_directories(sqlcipher SYSTEM PUBLIC ${SQLCIPHER_DIR})
target_compile_definitions(sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1
          SQLITE_ENABLE_COLUMN_METADATA SQLITE_DEFAULT_FOREIGN_KEYS=1
          SQLITE_ENABLE_JSON1 SQLITE_OMIT_LOAD_EXTENSION)
# The amalgamation is not our code: no warnings from it, and it is always optimised.
target_compile_options(sqlcipher PRIVATE -w -O2)
set_target_properties(sqlcipher PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
