package com.zol.vx.util;

import java.io.ByteArrayOutputStream;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.logging.Formatter;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/**
 * The Java side's log, for the grid extension to read: every record of java.util.logging becomes one entry,
 * "LEVEL logger: message", in the operating system's encoding, ended by the separation characters. The root
 * logger's console output is replaced by this collection, so a host decides through its own loggers what is
 * shown. At most one megabyte waits to be read; when more arrives, what waited is dropped and an entry says so.
 */
public final class logOutput {
    private static final byte[] SEPARATOR = "\n".getBytes(StandardCharsets.US_ASCII);
    private static final int LIMIT = 1 << 20;
    private static final ByteArrayOutputStream collected = new ByteArrayOutputStream();
    private static final Charset encoding = nativeEncoding();

    static {
        Logger root = Logger.getLogger("");
        for (Handler handler : root.getHandlers())
            root.removeHandler(handler);
        root.addHandler(new Collector());
    }

    private logOutput() {
    }

    /** Makes sure the collection has started. */
    public static void install() {
    }

    /** The bytes logged since the previous call; each byte is handed out once. */
    public static synchronized byte[] snapLog() {
        byte[] out = collected.toByteArray();
        collected.reset();
        return out;
    }

    /** The bytes that end each entry. */
    public static byte[] getSeparationChars() {
        return SEPARATOR.clone();
    }

    private static synchronized void append(byte[] entry) {
        if (collected.size() + entry.length > LIMIT) {
            collected.reset();
            String dropped = "WARNING com.zol.vx.util.logOutput: earlier log entries were dropped";
            collected.writeBytes(dropped.getBytes(encoding));
            collected.writeBytes(SEPARATOR);
        }
        collected.writeBytes(entry);
    }

    private static Charset nativeEncoding() {
        String name = System.getProperty("native.encoding");
        try {
            if (name != null)
                return Charset.forName(name);
        } catch (RuntimeException e) {
            // an encoding this VM does not know: the default one
        }
        return Charset.defaultCharset();
    }

    private static final class Collector extends Handler {
        private final Formatter format = new Formatter() {
            @Override
            public String format(LogRecord record) {
                return formatMessage(record);
            }
        };

        @Override
        public void publish(LogRecord record) {
            if (record == null)
                return;
            StringBuilder entry = new StringBuilder();
            entry.append(record.getLevel().getName()).append(' ').append(record.getLoggerName()).append(": ")
                    .append(format.format(record));
            if (record.getThrown() != null)
                entry.append(" (").append(record.getThrown()).append(')');
            byte[] text = entry.toString().getBytes(encoding);
            byte[] bytes = new byte[text.length + SEPARATOR.length];
            System.arraycopy(text, 0, bytes, 0, text.length);
            System.arraycopy(SEPARATOR, 0, bytes, text.length, SEPARATOR.length);
            append(bytes);
        }

        @Override
        public void flush() {
        }

        @Override
        public void close() {
        }
    }
}
