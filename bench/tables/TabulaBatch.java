// SPDX-License-Identifier: AGPL-3.0-or-later
// Runs tabula-java's command line over many PDFs in one Java process: starting Java for each
// of several hundred documents takes most of the bench's time. Each input line is
// "<pdf>\t<output.json>\t<flags>" (flags as tabula's command line takes them, space-separated);
// a document tabula fails on leaves its output unwritten and the rest go on.
//
//   java -cp tabula-java.jar TabulaBatch.java < list
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

import org.apache.commons.cli.CommandLine;
import org.apache.commons.cli.GnuParser;
import technology.tabula.CommandLineApp;

public class TabulaBatch {
  public static void main(String[] args) throws Exception {
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, "UTF-8"));
    PrintStream quiet = new PrintStream(new java.io.OutputStream() { public void write(int b) {} });
    System.setErr(quiet);
    String line;
    while ((line = in.readLine()) != null) {
      String[] parts = line.split("\t", -1);
      if (parts.length < 2) continue;
      List<String> argv = new ArrayList<>(Arrays.asList("-p", "all", "-f", "JSON", "-i"));
      if (parts.length > 2 && !parts[2].isEmpty()) argv.addAll(Arrays.asList(parts[2].split(" ")));
      argv.add(parts[0]);
      try {
        CommandLine cmd = new GnuParser().parse(CommandLineApp.buildOptions(), argv.toArray(new String[0]));
        StringBuilder out = new StringBuilder();
        new CommandLineApp(out).extractTables(cmd);
        java.nio.file.Files.write(java.nio.file.Paths.get(parts[1] + ".part"), out.toString().getBytes("UTF-8"));
        new java.io.File(parts[1] + ".part").renameTo(new java.io.File(parts[1]));
      } catch (Throwable e) {
        new java.io.File(parts[1] + ".part").delete();
      }
      System.out.println(parts[1]);
      System.out.flush();
    }
  }
}
