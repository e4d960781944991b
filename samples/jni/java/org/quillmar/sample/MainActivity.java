package org.quillmar.sample;

/**
 * The sample application: runs the script "./clibs/clibs.qm" of its assets
 * through the engine's JNI entry and prints the entry's answer.
 *
 * Usage: MainActivity ASSET_DIRECTORY ROOT
 */
public final class MainActivity {
    static {
        System.loadLibrary("quillmar_sample");
    }

    public native String stringFromJNI(AssetManager assets, String root);

    public static void main(String[] args) {
        if (args.length != 2) {
            System.err.println("usage: MainActivity ASSET_DIRECTORY ROOT");
            System.exit(2);
        }
        String answer = new MainActivity().stringFromJNI(new AssetManager(args[0]), args[1]);
        System.out.println("stringFromJNI: " + answer);
    }
}
