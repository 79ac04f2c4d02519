// java/test/qv/axo/jnitest/Probe.java — Java methods the bridge tests dispatch to.
package qv.axo.jnitest;

import java.util.List;

import qv.axo.jni.AXOException;
import qv.axo.jni.ScriptLiteral;
import qv.axo.jni.ServiceDispatcher;

public final class Probe {
    private Probe() {}

    /** Reads the arguments and prints them again. */
    public static String echo(String args, String kw) throws Exception {
        return ScriptLiteral.print(ScriptLiteral.parse(args));
    }

    /** Answers the arguments in the compressed form. */
    public static String tilde(String args, String kw) throws Exception {
        return ScriptLiteral.printTilde(ScriptLiteral.parse(args));
    }

    /** args: [text]: reads the text (plain or '~') and prints what it holds. */
    public static String untilde(String args, String kw) throws Exception {
        List<?> a = (List<?>) ScriptLiteral.parse(args);
        return ScriptLiteral.print(ScriptLiteral.parse((String) a.get(0)));
    }

    public static String raw(String args, String kw) { return args; }

    public static String boom(String args, String kw) { throw new IllegalStateException("boom"); }

    public static String axoJunk(String args, String kw) { throw new AXOException("made in java", "not a literal"); }

    public static String notLiteral(String args, String kw) { return "<not a literal"; }

    public static String nothing(String args, String kw) { return null; }

    public static String npe(String args, String kw) {
        // Often enough for the JIT, whose null checks are the SIGSEGV handler's.
        long caught = 0;
        for (int i = 0; i < 200000; ++i) {
            Object o = (i & 1) == 0 || args.length() > 1000000 ? null : "x";
            try {
                caught -= o.hashCode() * 0;
            } catch (NullPointerException e) {
                ++caught;
            }
        }
        return Long.toString(caught);
    }

    /** args: [native, ...]: calls one native with the rest and answers its result. */
    public static String callNative(String args, String kw) throws Exception {
        List<?> a = (List<?>) ScriptLiteral.parse(args);
        String which = (String) a.get(0);
        String p1 = a.size() > 1 ? (String) a.get(1) : null;
        String p2 = a.size() > 2 ? (String) a.get(2) : null;
        String r;
        switch (which) {
            case "log": ServiceDispatcher.log(p1); r = null; break;
            case "axo_callback_priv": r = ServiceDispatcher.axo_callback_priv(p1, p2); break;
            case "axo_callback": r = ServiceDispatcher.axo_callback(p1); break;
            case "axo_script_priv": r = ServiceDispatcher.axo_script_priv(p1); break;
            case "invoke_api": r = ServiceDispatcher.invoke_api(p1, p2); break;
            case "write_to_named_stream": ServiceDispatcher.write_to_named_stream(p1, p2); r = null; break;
            default: throw new IllegalArgumentException(which);
        }
        return ScriptLiteral.print(r);
    }

    /** Like callNative, on a thread Java starts; the native's outcome as a literal. */
    public static String onJavaThread(String args, String kw) throws Exception {
        final String[] out = new String[1];
        Thread t = new Thread(() -> {
            try {
                out[0] = callNative(args, kw);
            } catch (AXOException e) {
                out[0] = ScriptLiteral.print("AXOException: " + e.getMessage());
            } catch (Throwable e) {
                out[0] = ScriptLiteral.print(e.getClass().getName() + ": " + e.getMessage());
            }
        });
        t.start();
        t.join();
        return out[0];
    }

    /** Calls a native and answers the Java exception it left, as a literal. */
    public static String catchNative(String args, String kw) throws Exception {
        try {
            return callNative(args, kw);
        } catch (AXOException e) {
            return ScriptLiteral.print(java.util.Arrays.asList("AXOException", e.getMessage(), e.getDetails()));
        } catch (RuntimeException e) {
            return ScriptLiteral.print(java.util.Arrays.asList(e.getClass().getName(), e.getMessage()));
        }
    }

    /** Calls back into the script thread and rethrows what came back (script exceptions survive). */
    public static String through(String args, String kw) throws Exception {
        return callNative(args, kw);
    }
}
