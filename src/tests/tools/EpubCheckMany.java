// Runs EPUBCheck on every file named, in one Java start (its own command line
// takes one file). Prints each report; exits with 1 when any file has errors.
public class EpubCheckMany {
    public static void main(String[] args) {
        int failed = 0;
        for (String path : args) {
            System.out.println("=== " + path);
            if (new com.adobe.epubcheck.tool.EpubChecker().run(new String[] {path}) != 0) failed++;
        }
        System.exit(failed == 0 ? 0 : 1);
    }
}
