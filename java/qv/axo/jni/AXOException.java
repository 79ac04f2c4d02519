// java/qv/axo/jni/AXOException.java — a script exception on its way through Java.
// The details are the script's text form of the exception value, so it reads back unchanged.
package qv.axo.jni;

public class AXOException extends RuntimeException {
    private final String details;

    public AXOException(String message, String details) {
        super(message);
        this.details = details;
    }

    public String getDetails() {
        return details;
    }
}
