# A small library in the later revision's script form, compiled into the programs that test it.
[demo.greet]
def greet(who):
    print 'hi'
    print 'bye'
[demo.counter]
// sums at import, reports on request
total = 0
for n in [1, 2, 3]:
	total = total + n
def report():
  print 'total', total
