// java/qv/axo/jni/RhinoExtension.java — JavaScript sessions on Rhino for the script module
// "axo.rhino". Every request is (args literal, keywords literal); args lead with the session's
// integer handle once "compile" gave one. JavaScript reaches the scripts through a global
// api(name, ...), which calls the thread's "api_closure" (ServiceDispatcher.invoke_api).
package qv.axo.jni;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;

import org.mozilla.javascript.BaseFunction;
import org.mozilla.javascript.Context;
import org.mozilla.javascript.Function;
import org.mozilla.javascript.NativeArray;
import org.mozilla.javascript.Scriptable;
import org.mozilla.javascript.ScriptableObject;
import org.mozilla.javascript.Undefined;
import org.mozilla.javascript.WrappedException;

public final class RhinoExtension {
    private RhinoExtension() {}

    private static final class Session {
        ScriptableObject scope;
        org.mozilla.javascript.Script script;
    }

    private static final ConcurrentHashMap<Long, Session> sessions = new ConcurrentHashMap<>();
    private static final AtomicLong nextHandle = new AtomicLong(1);

    /** Sessions alive (for tests of dispose). */
    public static String count(String args, String kw) {
        return Long.toString(sessions.size());
    }

    public static String compile(String args, String kw) throws Exception {
        List<?> a = list(args);
        int at = a.size() > 0 && a.get(0) instanceof Long ? 1 : 0;
        if (a.size() <= at || !(a.get(at) instanceof String)) throw new IllegalArgumentException("compile needs the script text");
        Context cx = enter();
        try {
            Session s = new Session();
            s.scope = cx.initStandardObjects();
            ScriptableObject.putProperty(s.scope, "api", new ApiFunction());
            s.script = cx.compileString((String) a.get(at), "script", 1, null);
            long handle = nextHandle.getAndIncrement();
            sessions.put(handle, s);
            return Long.toString(handle);
        } catch (WrappedException e) {
            throw unwrap(e);
        } finally {
            Context.exit();
        }
    }

    public static String exec(String args, String kw) throws Exception {
        Session s = session(list(args));
        Context cx = enter();
        try {
            s.script.exec(cx, s.scope);
            return "None";
        } catch (WrappedException e) {
            throw unwrap(e);
        } finally {
            Context.exit();
        }
    }

    public static String call(String args, String kw) throws Exception {
        List<?> a = list(args);
        Session s = session(a);
        if (a.size() < 2 || !(a.get(1) instanceof String)) throw new IllegalArgumentException("call needs a function name");
        Context cx = enter();
        try {
            Object f = ScriptableObject.getProperty(s.scope, (String) a.get(1));
            if (!(f instanceof Function)) throw new IllegalArgumentException("no function '" + a.get(1) + "'");
            Object[] jsArgs = new Object[a.size() - 2];
            for (int i = 2; i < a.size(); ++i) jsArgs[i - 2] = toJs(cx, s.scope, a.get(i));
            Object r = ((Function) f).call(cx, s.scope, s.scope, jsArgs);
            return ScriptLiteral.print(fromJs(r, 0));
        } catch (WrappedException e) {
            throw unwrap(e);
        } finally {
            Context.exit();
        }
    }

    public static String dispose(String args, String kw) throws Exception {
        List<?> a = list(args);
        if (!a.isEmpty() && a.get(0) instanceof Long) sessions.remove(a.get(0));
        return "None";
    }

    // ---- Helpers ----

    private static Context enter() {
        Context cx = Context.enter();
        cx.setLanguageVersion(Context.VERSION_ES6);
        cx.setOptimizationLevel(-1);
        return cx;
    }

    private static RuntimeException unwrap(WrappedException e) {
        Throwable t = e.getWrappedException();
        if (t instanceof RuntimeException) return (RuntimeException) t;
        return e;
    }

    private static List<?> list(String args) throws Exception {
        Object v = ScriptLiteral.parse(args);
        if (!(v instanceof List)) throw new IllegalArgumentException("arguments must be a list");
        return (List<?>) v;
    }

    private static Session session(List<?> a) {
        if (a.isEmpty() || !(a.get(0) instanceof Long)) throw new IllegalStateException("No script has been compiled");
        Session s = sessions.get(a.get(0));
        if (s == null) throw new IllegalStateException("Unknown script handle " + a.get(0));
        return s;
    }

    static Object toJs(Context cx, Scriptable scope, Object v) {
        if (v instanceof List) {
            List<?> items = (List<?>) v;
            Object[] out = new Object[items.size()];
            for (int i = 0; i < out.length; ++i) out[i] = toJs(cx, scope, items.get(i));
            return cx.newArray(scope, out);
        }
        if (v instanceof Map) {
            Scriptable o = cx.newObject(scope);
            for (Map.Entry<?, ?> e : ((Map<?, ?>) v).entrySet())
                ScriptableObject.putProperty(o, String.valueOf(e.getKey()), toJs(cx, scope, e.getValue()));
            return o;
        }
        if (v instanceof Long) {
            long l = (Long) v;
            return Math.abs(l) < (1L << 53) ? (Object) Double.valueOf(l) : Context.javaToJS(v, scope);
        }
        return v;
    }

    static Object fromJs(Object v, int depth) {
        if (depth > 200) throw new IllegalArgumentException("too deeply nested");
        if (v == null || v instanceof Undefined) return null;
        if (v instanceof org.mozilla.javascript.Wrapper) v = ((org.mozilla.javascript.Wrapper) v).unwrap();
        if (v instanceof Boolean || v instanceof String || v instanceof Long) return v;
        if (v instanceof CharSequence) return v.toString();
        if (v instanceof Number) {
            double d = ((Number) v).doubleValue();
            if (d == Math.rint(d) && Math.abs(d) < 9.0e15) return Long.valueOf((long) d);
            return Double.valueOf(d);
        }
        if (v instanceof NativeArray) {
            NativeArray a = (NativeArray) v;
            List<Object> out = new ArrayList<>();
            for (long i = 0; i < a.getLength(); ++i) out.add(fromJs(a.get((int) i, a), depth + 1));
            return out;
        }
        if (v instanceof Function) return "[function]";
        if (v instanceof Scriptable) {
            Scriptable o = (Scriptable) v;
            Map<Object, Object> out = new LinkedHashMap<>();
            for (Object id : o.getIds()) {
                Object item = id instanceof Integer ? o.get((Integer) id, o) : o.get(String.valueOf(id), o);
                out.put(String.valueOf(id), fromJs(item, depth + 1));
            }
            return out;
        }
        return v.toString();
    }

    /** api(name, ...): the calling thread's "api_closure" with the name and the arguments. */
    private static final class ApiFunction extends BaseFunction {
        @Override
        public Object call(Context cx, Scriptable scope, Scriptable thisObj, Object[] args) {
            if (args.length < 1) throw new IllegalArgumentException("api needs a name");
            List<Object> rest = new ArrayList<>();
            for (int i = 1; i < args.length; ++i) rest.add(fromJs(args[i], 0));
            String answer = ServiceDispatcher.invoke_api(Context.toString(args[0]), ScriptLiteral.print(rest));
            try {
                return toJs(cx, scope, ScriptLiteral.parse(answer));
            } catch (RuntimeException e) {
                throw e;
            } catch (Exception e) {
                throw new IllegalStateException(e.getMessage());
            }
        }
    }
}
