package org.quillmar.sample;

/**
 * Stands for the application's asset manager: the assets are the files
 * under one directory. The native side asks for it with getDirectory().
 */
public final class AssetManager {
    private final String directory;

    public AssetManager(String directory) {
        this.directory = directory;
    }

    public String getDirectory() {
        return directory;
    }
}
