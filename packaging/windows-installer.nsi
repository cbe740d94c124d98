; The Windows installer of ORVELKAM, made on Linux by packaging/make-windows-installer.sh with
; Debian's makensis from the files of the Windows release archive. It installs for all users:
; ORVELKAM.clap into <folder>\CLAP and the ORVELKAM.vst3 bundle into <folder>\VST3, where
; <folder> is %COMMONPROGRAMFILES% unless /D= or the folder page says otherwise; the
; uninstaller lives in <folder>\Tanvik\ORVELKAM and is listed in "Apps and features".
; Defines given by the script: VERSION, FILES (the unpacked archive), VST3_FILES (an include
; with the bundle's file list), OUTFILE.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh
!include "${VST3_FILES}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ORVELKAM"
!define OWN_FOLDER "Tanvik\ORVELKAM"
!define CLAP_FILE "CLAP\ORVELKAM.clap"

Name "ORVELKAM ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$COMMONFILES64"
BrandingText "Tanvik"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "ORVELKAM"
VIAddVersionKey /LANG=1033 "CompanyName" "Tanvik"
VIAddVersionKey /LANG=1033 "FileDescription" "ORVELKAM ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Tanvik"

Var CreatedClapFolder
Var CreatedVst3Folder

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_SMALLDESC
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_DIRECTORYPAGE_TEXT_TOP "$(FolderText)"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The first language is the one for systems in neither language.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"

LangString ClapName ${LANG_ENGLISH} "CLAP plug-in (ORVELKAM.clap)"
LangString ClapName ${LANG_GERMAN} "CLAP-Plug-in (ORVELKAM.clap)"
LangString ClapText ${LANG_ENGLISH} "ORVELKAM.clap into the CLAP folder, for CLAP hosts (Bitwig, Reaper, ...)."
LangString ClapText ${LANG_GERMAN} "ORVELKAM.clap in den CLAP-Ordner, für CLAP-Hosts (Bitwig, Reaper, ...)."
LangString Vst3Name ${LANG_ENGLISH} "VST3 plug-in (ORVELKAM.vst3)"
LangString Vst3Name ${LANG_GERMAN} "VST3-Plug-in (ORVELKAM.vst3)"
LangString Vst3Text ${LANG_ENGLISH} "The ORVELKAM.vst3 folder into the VST3 folder, for VST3 hosts (Cubase, Ableton Live, ...)."
LangString Vst3Text ${LANG_GERMAN} "Den Ordner ORVELKAM.vst3 in den VST3-Ordner, für VST3-Hosts (Cubase, Ableton Live, ...)."
LangString FolderText ${LANG_ENGLISH} "ORVELKAM goes into the subfolders CLAP and VST3 of this folder, where every DAW looks. Keep the Common Files folder unless you know otherwise."
LangString FolderText ${LANG_GERMAN} "ORVELKAM kommt in die Unterordner CLAP und VST3 dieses Ordners, wo jede DAW sucht. Behalten Sie den Ordner „Gemeinsame Dateien“, wenn Sie es nicht anders wissen."
LangString NothingChosen ${LANG_ENGLISH} "Choose CLAP, VST3 or both."
LangString NothingChosen ${LANG_GERMAN} "Wählen Sie CLAP, VST3 oder beides."
LangString InUse ${LANG_ENGLISH} "ORVELKAM is in use: $R0 cannot be replaced.$\r$\n$\r$\nClose every program that has loaded ORVELKAM (your DAW, a plug-in scanner), then choose Retry. Nothing has been changed yet."
LangString InUse ${LANG_GERMAN} "ORVELKAM wird gerade benutzt: $R0 kann nicht ersetzt werden.$\r$\n$\r$\nSchließen Sie jedes Programm, das ORVELKAM geladen hat (Ihre DAW, einen Plug-in-Scanner), und wählen Sie dann „Wiederholen“. Noch wurde nichts verändert."

; A DLL that a running program has loaded cannot be opened for writing: then say so, before
; anything is changed, instead of leaving half a plug-in. $R0: the file.
!macro CHECK_NOT_IN_USE prefix
Function ${prefix}CheckNotInUse
  ${IfNot} ${FileExists} "$R0"
    Return
  ${EndIf}
  retry:
  ClearErrors
  FileOpen $0 "$R0" a
  ${If} ${Errors}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(InUse)" /SD IDCANCEL IDRETRY retry
    DetailPrint "$(InUse)"
    SetErrorLevel 3
    Quit
  ${EndIf}
  FileClose $0
FunctionEnd
!macroend
!insertmacro CHECK_NOT_IN_USE ""
!insertmacro CHECK_NOT_IN_USE "un."

Function .onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "-prepare"
  Call Prepare
SectionEnd

Section "!$(ClapName)" SecClap
  SetOutPath "$INSTDIR\CLAP"
  File "${FILES}/ORVELKAM.clap"
SectionEnd

Section "$(Vst3Name)" SecVst3
  !insertmacro INSTALL_VST3_FILES
SectionEnd

Section "-finish"
  SetOutPath "$INSTDIR\${OWN_FOLDER}"
  WriteUninstaller "$INSTDIR\${OWN_FOLDER}\uninstall.exe"
  SetOutPath "$INSTDIR"
  SectionGetSize ${SecClap} $0
  SectionGetSize ${SecVst3} $1
  StrCpy $2 0
  ${If} ${SectionIsSelected} ${SecClap}
    IntOp $2 $2 + $0
  ${EndIf}
  ${If} ${SectionIsSelected} ${SecVst3}
    IntOp $2 $2 + $1
  ${EndIf}
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "ORVELKAM"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Tanvik"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${OWN_FOLDER}\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${OWN_FOLDER}\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; What the uninstaller removes: the components chosen, the folders made.
  ${If} ${SectionIsSelected} ${SecClap}
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "ClapInstalled" 1
  ${EndIf}
  ${If} ${SectionIsSelected} ${SecVst3}
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "Vst3Installed" 1
  ${EndIf}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "CreatedClapFolder" $CreatedClapFolder
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "CreatedVst3Folder" $CreatedVst3Folder
SectionEnd

; Before any file is copied (a function: it names the sections declared below).
Function Prepare
  ${IfNot} ${SectionIsSelected} ${SecClap}
  ${AndIfNot} ${SectionIsSelected} ${SecVst3}
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(NothingChosen)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; Every DLL this installation replaces, here and where an earlier one went.
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  StrCpy $R0 "$INSTDIR\${CLAP_FILE}"
  Call CheckNotInUse
  StrCpy $R0 "$INSTDIR\VST3\${VST3_MODULE}"
  Call CheckNotInUse
  ${If} $R1 != ""
    StrCpy $R0 "$R1\${CLAP_FILE}"
    Call CheckNotInUse
    StrCpy $R0 "$R1\VST3\${VST3_MODULE}"
    Call CheckNotInUse
  ${EndIf}
  ; An earlier installation (any version) is removed by its own uninstaller first, so that
  ; nothing of it stays behind; it runs in place (_?=) and is deleted afterwards.
  ${If} $R1 != ""
  ${AndIf} ${FileExists} "$R1\${OWN_FOLDER}\uninstall.exe"
    DetailPrint "removing the installed ORVELKAM from $R1"
    ExecWait '"$R1\${OWN_FOLDER}\uninstall.exe" /S _?=$R1\${OWN_FOLDER}'
    Delete "$R1\${OWN_FOLDER}\uninstall.exe"
    RMDir "$R1\${OWN_FOLDER}"
    RMDir "$R1\Tanvik"
  ${EndIf}
  ; Only folders this installation makes are removed again by its uninstaller.
  StrCpy $CreatedClapFolder 0
  StrCpy $CreatedVst3Folder 0
  ${If} ${SectionIsSelected} ${SecClap}
  ${AndIfNot} ${FileExists} "$INSTDIR\CLAP\*.*"
    StrCpy $CreatedClapFolder 1
  ${EndIf}
  ${If} ${SectionIsSelected} ${SecVst3}
  ${AndIfNot} ${FileExists} "$INSTDIR\VST3\*.*"
    StrCpy $CreatedVst3Folder 1
  ${EndIf}
FunctionEnd


!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecClap} "$(ClapText)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecVst3} "$(Vst3Text)"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

; Removes exactly what the installer put there: its files, the bundle's folders once empty,
; the CLAP and VST3 folders only if it made them and they are empty; a file of the user's
; stays, and so does every folder that holds one.
Section "Uninstall"
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R1 == ""
    GetFullPathName $R1 "$INSTDIR\..\.."
  ${EndIf}
  ReadRegDWORD $R2 HKLM "${UNINSTALL_KEY}" "ClapInstalled"
  ReadRegDWORD $R3 HKLM "${UNINSTALL_KEY}" "Vst3Installed"
  ${If} $R2 = 1
    StrCpy $R0 "$R1\${CLAP_FILE}"
    Call un.CheckNotInUse
  ${EndIf}
  ${If} $R3 = 1
    StrCpy $R0 "$R1\VST3\${VST3_MODULE}"
    Call un.CheckNotInUse
  ${EndIf}
  ${If} $R2 = 1
    Delete "$R1\${CLAP_FILE}"
    ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "CreatedClapFolder"
    ${If} $0 = 1
      RMDir "$R1\CLAP"
    ${EndIf}
  ${EndIf}
  ${If} $R3 = 1
    !insertmacro UNINSTALL_VST3_FILES $R1
    ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "CreatedVst3Folder"
    ${If} $0 = 1
      RMDir "$R1\VST3"
    ${EndIf}
  ${EndIf}
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir "$INSTDIR\.."
SectionEnd
