# Maps two top-level windows one after the other, as Tk programs do, and prints
# how long each map took. Tk waits after every map of a top-level until the
# window manager has mapped it (MapNotify), for 2 seconds at most; with
# "wm tracing" on, Tk's own code prints "WaitForMapNotify giving up on WINDOW"
# (at exit, from its C standard output) each time it stopped waiting for want
# of the event. Ends with status 0 at the end of its standard input.
#
#   wish tk_maps.tcl [withdraw-deiconify]
#
# withdraw-deiconify: once both are mapped, withdraws .first (Tk waits for
# its UnmapNotify, 2 seconds at most) and shows it again (wm deiconify), and
# prints how long each took and the state Tk then gives it:
#
#   withdrawn path=.first ms=A state=withdrawn
#   deiconified path=.first ms=B state=normal
#
# Every <Map> and <Unmap> event of the two top-levels is printed as it comes
# ("event Map path=.first"), so that a test can tell a map told twice, until
# the end of the standard input: the events of the user's visits count too.
set mode [lindex $argv 0]
wm withdraw .
wm tracing 1
foreach w {.first .second} {
    toplevel $w
    wm title $w "tavo-tk $w"
    label $w.l -text $w
    pack $w.l
    bind $w <Map> {if {"%W" eq [winfo toplevel %W]} {puts "event Map path=%W"; flush stdout}}
    bind $w <Unmap> {if {"%W" eq [winfo toplevel %W]} {puts "event Unmap path=%W"; flush stdout}}
    set start [clock milliseconds]
    update
    puts "mapped path=$w ms=[expr {[clock milliseconds] - $start}]"
}
if {$mode eq "withdraw-deiconify"} {
    after 300
    update
    set start [clock milliseconds]
    wm withdraw .first
    update
    puts "withdrawn path=.first ms=[expr {[clock milliseconds] - $start}] state=[wm state .first]"
    after 300
    update
    set start [clock milliseconds]
    wm deiconify .first
    update
    puts "deiconified path=.first ms=[expr {[clock milliseconds] - $start}] state=[wm state .first]"
}
puts ready
flush stdout
wm tracing 0
# Events go on being handled (and printed) until the end of standard input.
fconfigure stdin -blocking 0
fileevent stdin readable {
    read stdin
    if {[eof stdin]} {
        set done 1
    }
}
vwait done
exit 0
