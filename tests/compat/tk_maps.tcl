# Maps two top-level windows one after the other, as Tk programs do, and prints
# how long each map took. Tk waits after every map of a top-level until the
# window manager has mapped it (MapNotify), for 2 seconds at most; with
# "wm tracing" on, Tk's own code prints "WaitForMapNotify giving up on WINDOW"
# (at exit, from its C standard output) each time it stopped waiting for want
# of the event. Ends with status 0 at the end of its standard input.
wm withdraw .
wm tracing 1
foreach w {.first .second} {
    toplevel $w
    wm title $w "tavo-tk $w"
    label $w.l -text $w
    pack $w.l
    set start [clock milliseconds]
    update
    puts "mapped path=$w ms=[expr {[clock milliseconds] - $start}]"
}
puts ready
flush stdout
wm tracing 0
gets stdin
exit 0
