package com.zol.grid.provider;

/** A provider's failure, with the reason code the grid extension turns into its status. */
public class ProviderException extends Exception {
    private static final long serialVersionUID = 1L;

    /** The operation is not supported. */
    public static final int NOT_SUPPORTED = 1;
    /** An argument is invalid (an unknown connection, job or reservation among them). */
    public static final int INVALID_PARAMETER = 2;
    /** The user may not do this. */
    public static final int NOT_AUTHORIZED = 3;
    /** The grid cannot be reached. */
    public static final int COMMUNICATION = 4;
    /** The job failed. */
    public static final int JOB_FAILED = 5;
    /** The provider class cannot be made. */
    public static final int BAD_PROVIDER_CLASS = 6;
    /** The provider's version does not fit. */
    public static final int VERSION = 7;
    /** A resource is invalid, or no host is eligible. */
    public static final int INVALID_RESOURCE = 8;

    private final int reason;

    public ProviderException(int reason, String message) {
        super(message);
        this.reason = reason;
    }

    public ProviderException(int reason, String message, Throwable cause) {
        super(message, cause);
        this.reason = reason;
    }

    public int getReason() {
        return reason;
    }
}
