// Asks Windows whether it trusts the Authenticode signatures of files, as Explorer and SmartScreen
// do before they run a download: WinVerifyTrust with the generic verify action, without revocation
// checks (the run's test CA publishes no revocation list) and without any window.
//   verify_trust.exe --trust CA.pem      adds the CA to the current user's root store
//   verify_trust.exe FILE...             prints "FILE 0x<result>" for each; status 1 if any is not 0
// Cross-built by scripts/test-packaging.sh: x86_64-w64-mingw32-gcc -municode ... -lwintrust -lcrypt32
#include <windows.h>
#include <softpub.h>
#include <stdio.h>
#include <stdlib.h>
#include <wincrypt.h>
#include <wintrust.h>

static int trust_ca(const wchar_t* path) {
  FILE* file = _wfopen(path, L"rb");
  if (file == NULL) return 2;
  static char pem[65536];
  size_t size = fread(pem, 1, sizeof pem - 1, file);
  fclose(file);
  DWORD der_size = 0;
  if (!CryptStringToBinaryA(pem, (DWORD)size, CRYPT_STRING_BASE64HEADER, NULL, &der_size, NULL, NULL)) return 2;
  BYTE* der = malloc(der_size);
  CryptStringToBinaryA(pem, (DWORD)size, CRYPT_STRING_BASE64HEADER, der, &der_size, NULL, NULL);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (store == NULL ||
      !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, der_size, CERT_STORE_ADD_REPLACE_EXISTING,
                                        NULL)) {
    return 3;
  }
  CertCloseStore(store, 0);
  free(der);
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && wcscmp(argv[1], L"--trust") == 0) return trust_ca(argv[2]);
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    WINTRUST_FILE_INFO file = {sizeof file};
    file.pcwszFilePath = argv[i];
    WINTRUST_DATA data = {sizeof data};
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG result = WinVerifyTrust(INVALID_HANDLE_VALUE, &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(INVALID_HANDLE_VALUE, &action, &data);
    printf("%ls 0x%08lx\n", argv[i], (unsigned long)result);
    if (result != 0) status = 1;
  }
  return status;
}
