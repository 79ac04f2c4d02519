// java/qv/axo/jni/ServiceDispatcher.java — the Java end of the script bridge.
// dispatch(class, method, args, kw) calls `public static String method(String, String)` of the
// class by reflection; the keyword "classpath" (a list of jar paths) may add jars to look in.
// The natives are registered by the server when it creates the VM.
package qv.axo.jni;

import java.io.File;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

public final class ServiceDispatcher {
    private ServiceDispatcher() {}

    public static native void log(String text);
    public static native String axo_callback_priv(String name, String args);
    public static native String axo_callback(String args);
    public static native String axo_script_priv(String text);
    public static native String invoke_api(String name, String args);
    public static native void write_to_named_stream(String name, String text);

    public static String dispatch(String className, String methodName, String args, String kw) throws Throwable {
        ClassLoader loader = loaderFor(kw);
        Class<?> clazz = Class.forName(className, true, loader);
        Method method = clazz.getMethod(methodName, String.class, String.class);
        try {
            Object answer = method.invoke(null, args, kw);
            return (String) answer;
        } catch (InvocationTargetException e) {
            throw e.getCause();
        }
    }

    private static ClassLoader loaderFor(String kw) throws Exception {
        ClassLoader own = ServiceDispatcher.class.getClassLoader();
        if (kw == null || !kw.contains("classpath")) return own;
        Object parsed = ScriptLiteral.parse(kw);
        if (!(parsed instanceof Map)) return own;
        Object entry = ((Map<?, ?>) parsed).get("classpath");
        if (!(entry instanceof List)) return own;
        List<URL> urls = new ArrayList<>();
        for (Object item : (List<?>) entry)
            if (item instanceof String) urls.add(new File((String) item).toURI().toURL());
        if (urls.isEmpty()) return own;
        return new URLClassLoader(urls.toArray(new URL[0]), own);
    }
}
