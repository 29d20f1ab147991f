# gdb's set-up for tickwell-sim's GDB server: `make debug` and the VS Code
# launch configuration read it (gdb-multiarch -x sim/gdb/tickwell.gdb).
set pagination off
set confirm off
set print pretty on

# The chip resets under the debugger, but gdb keeps the registers it read
# before: flush them, so that the PC and the frame shown are the new ones.
define reset
  monitor reset halt
  maintenance flush register-cache
  frame
end
document reset
Reset the chip (monitor reset halt) and show where the core now waits: its reset vector.
end
