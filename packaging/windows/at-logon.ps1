# Starts trackosc, and a trackosc-tap if asked, each time you log on to
# Windows: two tasks in the Task Scheduler, the bridge at above-normal
# priority. docs/installation.md says more.
#
#   powershell -ExecutionPolicy Bypass -File startup\at-logon.ps1
#   powershell -ExecutionPolicy Bypass -File startup\at-logon.ps1 -Tap "--to 127.0.0.1:9000"
#   powershell -ExecutionPolicy Bypass -File startup\at-logon.ps1 -Remove
param(
    [string]$Tap = "",
    [switch]$Remove
)
$ErrorActionPreference = "Stop"
$folder = Split-Path -Parent $PSScriptRoot
$bridgeTask = "trackosc"
$tapTask = "trackosc-tap"

foreach ($name in @($bridgeTask, $tapTask)) {
    if (Get-ScheduledTask -TaskName $name -ErrorAction SilentlyContinue) {
        Stop-ScheduledTask -TaskName $name -ErrorAction SilentlyContinue
        Unregister-ScheduledTask -TaskName $name -Confirm:$false
        Write-Host "removed the task $name"
    }
}
if ($Remove) { exit 0 }

$me = [System.Security.Principal.WindowsIdentity]::GetCurrent().Name
$principal = New-ScheduledTaskPrincipal -UserId $me -LogonType Interactive -RunLevel Limited
$trigger = New-ScheduledTaskTrigger -AtLogOn -User $me

# Task Scheduler priorities: 2 is above normal, 4 normal (its default, 7,
# is below normal). No time limit (the default ends a task after three
# days); started again, up to three times, a minute after a failure.
function Settings([int]$priority) {
    New-ScheduledTaskSettingsSet -Priority $priority -ExecutionTimeLimit ([TimeSpan]::Zero) `
        -RestartCount 3 -RestartInterval (New-TimeSpan -Minutes 1) `
        -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -MultipleInstances IgnoreNew
}

$bridge = New-ScheduledTaskAction -Execute (Join-Path $folder "trackosc.exe") -WorkingDirectory $folder
Register-ScheduledTask -TaskName $bridgeTask -Description "trackosc: motion controllers to OSC on localhost:7022" `
    -Action $bridge -Trigger $trigger -Principal $principal -Settings (Settings 2) | Out-Null
Write-Host "the task $bridgeTask starts $(Join-Path $folder 'trackosc.exe') at logon, above normal priority"

if ($Tap -ne "") {
    $tapAction = New-ScheduledTaskAction -Execute (Join-Path $folder "trackosc-tap.exe") -Argument $Tap `
        -WorkingDirectory $folder
    # A little after the bridge, which it listens to.
    $tapTrigger = New-ScheduledTaskTrigger -AtLogOn -User $me
    $tapTrigger.Delay = "PT5S"
    Register-ScheduledTask -TaskName $tapTask -Description "trackosc-tap $Tap" `
        -Action $tapAction -Trigger $tapTrigger -Principal $principal -Settings (Settings 4) | Out-Null
    Write-Host "the task $tapTask starts trackosc-tap $Tap at logon"
}
Write-Host "to start them now: Start-ScheduledTask trackosc; to remove them: at-logon.ps1 -Remove"
