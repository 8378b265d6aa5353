; Per-user installer of hv-handler.exe: no administrator rights, everything under the user's own
; folders and HKEY_CURRENT_USER. Installs the program, makes it the handler of hv:// links and
; adds an uninstaller with its Apps & features entry. /S installs or uninstalls silently.
;
; makensis -DHV_VERSION=x.y.z -DHV_EXE=path/hv-handler.exe -DHV_OUTFILE=setup.exe [-DHV_VENDOR=...]
;          [-DHV_SIGN=command]   (signs the file named by its one argument in place)

!ifndef HV_VERSION
  !error "HV_VERSION is not set"
!endif
!ifndef HV_EXE
  !error "HV_EXE is not set"
!endif
!ifndef HV_OUTFILE
  !define HV_OUTFILE "hv-handler-${HV_VERSION}-setup.exe"
!endif
!ifndef HV_VENDOR
  !define HV_VENDOR "hv-handler developers"
!endif

!define HV_SCHEME_KEY "Software\Classes\hv"
!define HV_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\hv-handler"

; The uninstaller is signed before it is packed into the installer, so the uninstall.exe that
; lands on the user's disk carries a signature of its own; then the installer itself is signed.
!ifdef HV_SIGN
  !uninstfinalize '"${HV_SIGN}" "%1"' = 0
  !finalize '"${HV_SIGN}" "%1"' = 0
!endif

Unicode true
; The program is 64-bit only; so is its installer.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

Name "hv-handler"
OutFile "${HV_OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\hv-handler"
; A folder chosen at an earlier install is kept.
InstallDirRegKey HKCU "${HV_UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${HV_VERSION}.0"
VIAddVersionKey "ProductName" "hv-handler"
VIAddVersionKey "ProductVersion" "${HV_VERSION}"
VIAddVersionKey "FileVersion" "${HV_VERSION}"
VIAddVersionKey "FileDescription" "hv-handler installer"
VIAddVersionKey "CompanyName" "${HV_VENDOR}"
VIAddVersionKey "LegalCopyright" "${HV_VENDOR}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "hv-handler"
  SetOutPath "$INSTDIR"
  File "/oname=hv-handler.exe" "${HV_EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The link scheme. The link reaches the program as its one quoted argument, never through a shell.
  WriteRegStr HKCU "${HV_SCHEME_KEY}" "" "URL:hv-handler link"
  WriteRegStr HKCU "${HV_SCHEME_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${HV_SCHEME_KEY}\DefaultIcon" "" '"$INSTDIR\hv-handler.exe",0'
  WriteRegStr HKCU "${HV_SCHEME_KEY}\shell" "" "open"
  WriteRegStr HKCU "${HV_SCHEME_KEY}\shell\open\command" "" '"$INSTDIR\hv-handler.exe" "%1"'

  WriteRegStr HKCU "${HV_UNINSTALL_KEY}" "DisplayName" "hv-handler"
  WriteRegStr HKCU "${HV_UNINSTALL_KEY}" "DisplayVersion" "${HV_VERSION}"
  WriteRegStr HKCU "${HV_UNINSTALL_KEY}" "Publisher" "${HV_VENDOR}"
  WriteRegStr HKCU "${HV_UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\hv-handler.exe",0'
  WriteRegStr HKCU "${HV_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${HV_UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${HV_UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${HV_UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${HV_UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize 0 $0
  WriteRegDWORD HKCU "${HV_UNINSTALL_KEY}" "EstimatedSize" $0

  ; Tell Explorer that a scheme's handler changed (SHCNE_ASSOCCHANGED).
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\hv-handler.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  DeleteRegKey HKCU "${HV_SCHEME_KEY}"
  DeleteRegKey HKCU "${HV_UNINSTALL_KEY}"

  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd
