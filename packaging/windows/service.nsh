; The service orvanta-agentd across installations: stopped before its program is replaced, kept
; chosen where it is registered, started again when an installation stops half-way.

!include "StrFunc.nsh"
${StrStr}

; Stops a registered service and waits until it has: sc asks and returns, and a program still
; running cannot be replaced. Waits up to the agent's stop grace and a little more.
Function StopService
  SetRegView 64
  ClearErrors
  ReadRegStr $0 HKLM "${SERVICE_KEY}" "ImagePath"
  ${IfNot} ${Errors}
    StrCpy $ServiceWasRegistered 1
    nsExec::ExecToLog '"$SYSDIR\sc.exe" stop orvanta-agentd'
    Pop $0
    StrCpy $1 0
    ${Do}
      nsExec::ExecToStack '"$SYSDIR\sc.exe" query orvanta-agentd'
      Pop $0
      Pop $2
      ${StrStr} $3 $2 "STOPPED"
      ${If} $3 != ""
      ${OrIf} $1 >= 100
        ${ExitDo}
      ${EndIf}
      Sleep 250
      IntOp $1 $1 + 1
    ${Loop}
  ${EndIf}
FunctionEnd

; After an installation that stopped before replacing anything.
Function StartServiceAgain
  ${If} $ServiceWasRegistered == 1
    nsExec::ExecToLog '"$SYSDIR\net.exe" start orvanta-agentd'
    Pop $0
  ${EndIf}
FunctionEnd

; The service component: asked for by /SERVICE, and kept on a machine where it is registered.
Function ChooseService
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/SERVICE" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecService} ${SF_SELECTED}
  ${EndIf}
  ClearErrors
  ReadRegStr $1 HKLM "${SERVICE_KEY}" "ImagePath"
  ${IfNot} ${Errors}
    SectionSetFlags ${SecService} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
