; Per-user installer of the Windows install folder.
; scripts/package-windows defines VERSION, DIST (the install folder to pack), FILES (the generated
; File and Delete lists of DIST) and OUTFILE.
Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh
!include "${FILES}"

!define PRODUCT "Qorvex"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALLER "uninstall.exe"

Name "${PRODUCT} ${VERSION}"
BrandingText "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
; The program writes tempcode\ and the firmware image into its own folder, so the folder must be
; the user's own: no administrator rights are asked for or needed.
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PRODUCT}"

!define MUI_ICON "${DIST}\images\appicon.ico"
!define MUI_UNICON "${DIST}\images\appicon.ico"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_TEXT "$(FinishText)"
!define MUI_FINISHPAGE_RUN "$INSTDIR\qorvex.exe"
!define MUI_FINISHPAGE_SHOWREADME
!define MUI_FINISHPAGE_SHOWREADME_TEXT "$(OpenFolder)"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION OpenInstallFolder
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one used where the user's own is neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString SecProgram ${LANG_ENGLISH} "${PRODUCT}"
LangString SecProgram ${LANG_SIMPCHINESE} "${PRODUCT}"
LangString SecLogon ${LANG_ENGLISH} "Start at log-on"
LangString SecLogon ${LANG_SIMPCHINESE} "登录时启动"
LangString FinishText ${LANG_ENGLISH} "${PRODUCT} ${VERSION} is installed in$\r$\n$INSTDIR"
LangString FinishText ${LANG_SIMPCHINESE} "${PRODUCT} ${VERSION} 已安装到$\r$\n$INSTDIR"
LangString OpenFolder ${LANG_ENGLISH} "Open the install folder"
LangString OpenFolder ${LANG_SIMPCHINESE} "打开安装文件夹"
LangString StillRunning ${LANG_ENGLISH} "${PRODUCT} is running. Choose Exit (退出) in its notification-area menu, then retry."
LangString StillRunning ${LANG_SIMPCHINESE} "${PRODUCT} 正在运行。请在通知区域图标的菜单中选择“退出”，然后重试。"

; The tools the setup ships (esptool.exe, PUTTY.EXE) give way to one the user put there instead
; (Espressif's esptool, the real PuTTY): ours is the file whose size the last setup recorded in
; the Uninstall key under VALUE. RESULT is 1 when FILE is absent or ours. Uses $R1-$R3.
!macro ToolIsOurs FILE VALUE RESULT
  StrCpy ${RESULT} 1
  ${If} ${FileExists} "$INSTDIR\${FILE}"
    ClearErrors
    ReadRegDWORD $R1 HKCU "${UNINSTALL_KEY}" "${VALUE}"
    FileOpen $R2 "$INSTDIR\${FILE}" r
    FileSeek $R2 0 END $R3
    FileClose $R2
    ${If} $R1 != $R3
      StrCpy ${RESULT} 0
    ${EndIf}
  ${EndIf}
!macroend

!macro InstallTool FILE VALUE
  !insertmacro ToolIsOurs "${FILE}" "${VALUE}" $R0
  ${If} $R0 == 1
    SetOutPath "$INSTDIR"
    File "${DIST}\${FILE}"
    FileOpen $R2 "$INSTDIR\${FILE}" r
    FileSeek $R2 0 END $R3
    FileClose $R2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "${VALUE}" $R3
  ${EndIf}
!macroend

!macro RemoveTool FILE VALUE
  !insertmacro ToolIsOurs "${FILE}" "${VALUE}" $R0
  ${If} $R0 == 1
    Delete "$INSTDIR\${FILE}"
  ${EndIf}
!macroend

; A running program holds its executable open: its files can be neither replaced nor removed.
; Asks the user to end it; a silent run gives up at once with exit status 2.
!macro WaitUntilNotRunning
  ${DoWhile} ${FileExists} "$INSTDIR\qorvex.exe"
    ClearErrors
    FileOpen $0 "$INSTDIR\qorvex.exe" a
    ${IfNot} ${Errors}
      FileClose $0
      ${Break}
    ${EndIf}
    ${If} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDCANCEL`
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${Loop}
!macroend

Section "!$(SecProgram)" SEC_PROGRAM
  SectionIn RO
  !insertmacro WaitUntilNotRunning
  !insertmacro InstallFiles
  !insertmacro InstallTool "esptool.exe" "EsptoolSize"
  !insertmacro InstallTool "PUTTY.EXE" "TerminalSize"
  ; The updater writes the firmware image here even when none was shipped.
  CreateDirectory "$INSTDIR\device\ESP32C3\firmware"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  SetOutPath "$INSTDIR"
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\qorvex.exe" "" "$INSTDIR\images\appicon.ico"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\${UNINSTALLER}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\images\appicon.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; A reinstall without the log-on start takes back the one an earlier install set.
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
SectionEnd

Section /o "$(SecLogon)" SEC_LOGON
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\qorvex.exe"'
SectionEnd

Function .onInit
  ; An earlier choice of the log-on start stays chosen; /AUTOSTART chooses it (for /S).
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/AUTOSTART" $2
  ${If} $0 != ""
  ${OrIfNot} ${Errors}
    !insertmacro SelectSection ${SEC_LOGON}
  ${EndIf}
FunctionEnd

Function OpenInstallFolder
  ExecShell "open" "$INSTDIR"
FunctionEnd

Section "Uninstall"
  !insertmacro WaitUntilNotRunning
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"

  ; What the program itself wrote into its folder.
  Delete "$INSTDIR\tempcode\main.py"
  RMDir "$INSTDIR\tempcode"
  Delete "$INSTDIR\device\ESP32C3\firmware\esp32c3.bin"
  Delete "$INSTDIR\device\ESP32C3\firmware\esp32c3.bin.new"
  !insertmacro UninstallFiles
  !insertmacro RemoveTool "esptool.exe" "EsptoolSize"
  !insertmacro RemoveTool "PUTTY.EXE" "TerminalSize"
  RMDir "$INSTDIR\device\ESP32C3\firmware"
  RMDir "$INSTDIR\device\ESP32C3"
  RMDir "$INSTDIR\device"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Left in place with the folder when the user put them there: their own esptool.exe, PUTTY.EXE.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
