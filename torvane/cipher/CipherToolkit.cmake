# The AES cipher toolkit is compiled from these sources into libTorvane and into
# libKestrune, each copy bound to its own key phrases (see CipherNamespace.h and
# KeyPhrases.h).
set(ZQ_CIPHER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/AesCipherer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AesKey.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CreateCipherer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KeyPhrases.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SecretsFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SecureWipe.cpp
)

# zq_cipher_binding(<target> <namespace> <environment variable> <default path>)
# Puts the copy of the toolkit that <target> compiles into zq::proxy::<namespace>
# and has it read its key phrases from the secrets file named by the variable, or
# from the default path.
function(zq_cipher_binding target namespace variable default_path)
  target_compile_definitions(${target} PRIVATE
    ZQ_CIPHER_NS=${namespace}
    ZQ_SECRETS_FILE_ENV="${variable}"
    ZQ_SECRETS_FILE_DEFAULT="${default_path}")
endfunction()
